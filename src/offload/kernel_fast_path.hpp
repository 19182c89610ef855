// KernelFastPath: the FastPath that forwards in the kernel, with a tc ingress program
// (relay_fast_path.bpf.c, built into this binary) attached as tcx links.
//
// open() loads the program and its map and attaches it, in the calling thread's network
// namespace, to the devices that datagrams for the given service addresses come in on:
// loopback always (a process on this host reaches any local address through it); for
// 127.0.0.0/8 nothing more; for 0.0.0.0 every device that is up; for another address the
// devices that carry it. Only devices with an Ethernet header (Ethernet, veth, bonds, bridges,
// loopback) are taken; L3 devices (WireGuard, tun) are left out and their datagrams are
// relayed in user space. A device that appears, or comes up, later is not attached by itself:
// its datagrams reach the socket and are relayed in user space, as without the fast path,
// until attach_for() is called again (a reload that adds a service does; it picks up every
// device not attached yet). A device that goes away takes its link with it.
//
// The links are tcx links held by file descriptors of this process and pinned nowhere: when
// the object is destroyed, or the process ends in any way (kill -9 included), the kernel
// detaches them and nothing forwards any more.
//
// Thread safety: install and remove may be called from any worker, read and attach_for from
// any thread, concurrently. One mutex guards the table of installed directions; it is held for
// at most two map calls, never across the wait in remove.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "relay/fast_path.hpp"

class KernelFastPath final : public FastPath {
 public:
  // Whether this build carries the program (false where clang or libbpf was missing).
  static bool built_in();

  // Loads and attaches (see above) for `service_addrs` (network byte order, 0 for any). On
  // failure nothing stays loaded or attached and the error says why, e.g. "load the fast path:
  // Operation not permitted (needs CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON, or CAP_NET_ADMIN and
  // CAP_SYS_ADMIN)" or "attach the fast path to lo: Invalid argument (tcx links need Linux 6.6
  // or later)".
  static Error open(const std::vector<uint32_t>& service_addrs, std::unique_ptr<KernelFastPath>* out);

  ~KernelFastPath() override;
  KernelFastPath(const KernelFastPath&) = delete;
  KernelFastPath& operator=(const KernelFastPath&) = delete;

  // Attaches to the devices for a service address added since open() (and, for 0.0.0.0, to
  // every device up now and not attached yet). Devices attached already are kept as they are.
  // An address that no device up carries is an error here; open() only passes over it (that
  // service's bind fails and says so, the others keep the fast path).
  Error attach_for(uint32_t service_addr) override;

  // The names of the devices attached now, in the order attached (for the caller's line).
  std::vector<std::string> devices() const;

  // install: the direction's entry, or an error that leaves nothing installed (no free entry,
  // the same sender on the same port installed for another service address, a failed map
  // update). The datagram leaves from the service's address; for a service on 0.0.0.0, from the
  // address the system would send to `to` from (its route's source), as the worker's socket
  // would.
  Error install(const NodeAddr& service, const NodeAddr& from, const NodeAddr& to) override;
  // remove: deletes the entry, then waits until no program run that could still see it is in
  // progress (an RCU grace period, typically a few milliseconds), so that when it returns
  // nothing more is forwarded for `from` and the counts handed over are final. Until then read()
  // keeps including the direction; after, never again.
  //
  // The caller adds `*final` to counters of its own; a scrape that sums those and read() must
  // not run between this call's return and that addition, or it sees the direction in neither
  // (e.g. a sequence number the worker makes odd before remove and even after the addition,
  // which a scrape reads before and after and retries on).
  void remove(const NodeAddr& service, const NodeAddr& from, FastPathCounts* final) override;
  FastPathCounts read(const NodeAddr& service) const override;

  struct Impl;

 private:
  explicit KernelFastPath(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
