/* The relay's fast path: a tc ingress program (a tcx link) that forwards an admitted pair's
 * plain data datagrams below the socket.
 *
 * It decides nothing. The worker installs a direction in relay_fp_pairs when a room holds two
 * nodes and removes it before a node leaves; this program forwards only a datagram that
 *   - is IPv4, without options, not a fragment, not a GSO/GRO super-packet;
 *   - is UDP from an installed (sender address, sender port) to the service's port, and to the
 *     service's address when the service has one;
 *   - carries at most 1500 bytes of payload whose first byte is not the marker 0xFF;
 * and returns everything else untouched (TC_ACT_OK), to reach the socket and the worker as if
 * the program were not there.
 *
 * A forwarded datagram leaves from the service's address and port to the partner, payload
 * unchanged, TTL 64 (what the worker's own sends carry), with its IP header checksum
 * recomputed and its UDP checksum updated (a checksum still to be completed by the device,
 * CHECKSUM_PARTIAL, gets only the pseudo-header's part; one of 0, "none", stays 0):
 *   - a partner on 127.0.0.0/8, for a datagram that came in on loopback: rewritten and sent
 *     on up the stack, which delivers it to the partner's socket;
 *   - any other partner: the route to it (bpf_fib_lookup, as a datagram routed through this
 *     host) gives the device and the next hop's MAC, and bpf_redirect sends it out. No
 *     neighbour entry yet, a route MTU too small, no route, forwarding off on the device, a
 *     local address: the datagram goes up untouched, and the worker sends it (which also
 *     makes the kernel resolve the neighbour).
 * The devices the loader attaches to all have an Ethernet header (Ethernet, veth, loopback). */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/pkt_cls.h>
#include <linux/udp.h>
#include <stddef.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "fast_path_map.h"

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, RELAY_FP_MAX_ENTRIES);
  __type(key, struct relay_fp_key);
  __type(value, struct relay_fp_value);
} relay_fp_pairs SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, RELAY_FP_MAX_ENTRIES);
  __type(key, __u32);
  __type(value, struct relay_fp_counters);
} relay_fp_counts SEC(".maps");

#define IP_OFF ETH_HLEN
#define UDP_OFF (IP_OFF + sizeof(struct iphdr))
#define PAYLOAD_OFF (UDP_OFF + sizeof(struct udphdr))
#define UDP_CSUM_OFF (UDP_OFF + offsetof(struct udphdr, check))
#define PAYLOAD_MAX 1500 /* a receive slot of the worker's */
#define MARKER 0xFF      /* a control datagram's first byte: always for the worker */
#define FORWARD_TTL 64
#define LOOPBACK_IFINDEX 1 /* loopback's index in every network namespace */
#define IP_MF_OFFSET 0x3FFF
#define AF_INET 2 /* from sys/socket.h, which the BPF target has not */

struct headers {
  struct iphdr ip;
  struct udphdr udp;
};

static __always_inline __u16 ip_checksum(const struct iphdr *ip) {
  const __u16 *w = (const __u16 *)ip;
  __u32 sum = 0;
#pragma unroll
  for (int i = 0; i < (int)(sizeof(*ip) / 2); i++) sum += w[i];
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return (__u16)~sum;
}

static __always_inline int is_loopback_addr(__u32 addr_be) {
  return (bpf_ntohl(addr_be) >> 24) == 127;
}

SEC("tc")
int relay_fast_path(struct __sk_buff *skb) {
  if (skb->protocol != bpf_htons(ETH_P_IP)) return TC_ACT_OK;
  if (skb->gso_size != 0 || skb->gso_segs > 1) return TC_ACT_OK;

  struct headers h;
  if (bpf_skb_load_bytes(skb, IP_OFF, &h, sizeof(h)) < 0) return TC_ACT_OK;
  if (h.ip.version != 4 || h.ip.ihl != 5 || h.ip.protocol != IPPROTO_UDP) return TC_ACT_OK;
  if (h.ip.frag_off & bpf_htons(IP_MF_OFFSET)) return TC_ACT_OK;
  __u32 ip_len = bpf_ntohs(h.ip.tot_len);
  __u32 udp_len = bpf_ntohs(h.udp.len);
  if (udp_len < sizeof(struct udphdr) || udp_len + sizeof(struct iphdr) != ip_len)
    return TC_ACT_OK;
  if (ip_len + ETH_HLEN > skb->len) return TC_ACT_OK;
  __u32 payload = udp_len - sizeof(struct udphdr);
  if (payload > PAYLOAD_MAX) return TC_ACT_OK;

  struct relay_fp_key key = {
      .sender_addr = h.ip.saddr, .sender_port = h.udp.source, .service_port = h.udp.dest};
  struct relay_fp_value *found = bpf_map_lookup_elem(&relay_fp_pairs, &key);
  if (!found) return TC_ACT_OK;
  struct relay_fp_value e = *found;
  /* A removed entry's memory can be reused for another at once; the copy of its key says
   * whether what was read is still this sender's. */
  if (e.key.sender_addr != key.sender_addr || e.key.sender_port != key.sender_port ||
      e.key.service_port != key.service_port)
    return TC_ACT_OK;
  if (e.service_addr != 0 && e.service_addr != h.ip.daddr) return TC_ACT_OK;
  if (payload > 0) {
    __u8 first;
    if (bpf_skb_load_bytes(skb, PAYLOAD_OFF, &first, 1) < 0) return TC_ACT_OK;
    if (first == MARKER) return TC_ACT_OK;
  }
  struct relay_fp_counters *counts = bpf_map_lookup_elem(&relay_fp_counts, &e.slot);
  if (!counts) return TC_ACT_OK;

  struct bpf_fib_lookup fib = {};
  if (is_loopback_addr(e.partner_addr)) {
    if (skb->ifindex != LOOPBACK_IFINDEX) return TC_ACT_OK;
  } else {
    fib.family = AF_INET;
    fib.l4_protocol = IPPROTO_UDP;
    fib.sport = key.service_port;
    fib.dport = e.partner_port;
    fib.tot_len = ip_len;
    fib.tos = h.ip.tos;
    fib.ipv4_src = e.source_addr;
    fib.ipv4_dst = e.partner_addr;
    fib.ifindex = skb->ifindex;
    if (bpf_fib_lookup(skb, &fib, sizeof(fib), 0) != BPF_FIB_LKUP_RET_SUCCESS) return TC_ACT_OK;
  }

  /* From here on the datagram is changed: one that cannot be finished is dropped, counted. */
  struct iphdr ip = h.ip;
  ip.saddr = e.source_addr;
  ip.daddr = e.partner_addr;
  ip.ttl = FORWARD_TTL;
  ip.check = 0;
  ip.check = ip_checksum(&ip);
  __u32 old_addrs[2] = {h.ip.saddr, h.ip.daddr};
  __u32 new_addrs[2] = {ip.saddr, ip.daddr};
  /* bpf_csum_diff works on whole 32-bit words: the two ports are one. */
  union ports {
    __u16 port[2];
    __u32 word;
  } old_ports = {{h.udp.source, h.udp.dest}}, new_ports = {{key.service_port, e.partner_port}};
  __s64 addr_diff = bpf_csum_diff(old_addrs, sizeof(old_addrs), new_addrs, sizeof(new_addrs), 0);
  __s64 port_diff = bpf_csum_diff(&old_ports.word, 4, &new_ports.word, 4, 0);
  if (addr_diff < 0 || port_diff < 0 ||
      bpf_l4_csum_replace(skb, UDP_CSUM_OFF, 0, (__u32)addr_diff,
                          BPF_F_PSEUDO_HDR | BPF_F_MARK_MANGLED_0) < 0 ||
      bpf_l4_csum_replace(skb, UDP_CSUM_OFF, 0, (__u32)port_diff, BPF_F_MARK_MANGLED_0) < 0 ||
      bpf_skb_store_bytes(skb, IP_OFF, &ip, sizeof(ip), 0) < 0 ||
      bpf_skb_store_bytes(skb, UDP_OFF, &new_ports.word, 4, 0) < 0)
    goto failed;

  if (fib.ifindex == 0) {
    __sync_fetch_and_add(&counts->datagrams, 1);
    __sync_fetch_and_add(&counts->bytes, payload);
    return TC_ACT_OK;
  }
  if (bpf_skb_store_bytes(skb, 0, fib.dmac, ETH_ALEN, 0) < 0 ||
      bpf_skb_store_bytes(skb, ETH_ALEN, fib.smac, ETH_ALEN, 0) < 0)
    goto failed;
  long verdict = bpf_redirect(fib.ifindex, 0);
  if (verdict != TC_ACT_REDIRECT) goto failed;
  __sync_fetch_and_add(&counts->datagrams, 1);
  __sync_fetch_and_add(&counts->bytes, payload);
  return verdict;

failed:
  __sync_fetch_and_add(&counts->failed, 1);
  return TC_ACT_SHOT;
}

char LICENSE[] SEC("license") = "GPL";
