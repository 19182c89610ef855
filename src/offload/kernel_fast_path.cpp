// The fast path's loader: libbpf over the object built from relay_fast_path.bpf.c.
#include "kernel_fast_path.hpp"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "fast_path_map.h"

// The object file, embedded at build time (cmake/embed_object.cmake).
extern const unsigned char relay_fast_path_object[];
extern const size_t relay_fast_path_object_size;

namespace {

// libbpf 1.1's headers predate tcx; the kernel's number for a tcx ingress link.
constexpr int kTcxIngress = 46;

// Sole owner of a file descriptor, with -1 for none. The map descriptors and the tcx links rely on
// it: dropping the object closes the descriptor, on error returns too.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so its destructor does not close the descriptor a second time. A
  // vector of links depends on this when it grows.
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct ObjectCloser {
  void operator()(bpf_object* o) const { bpf_object__close(o); }
};

// One attached device. The link lasts as long as `fd` is open, so erasing the element detaches the
// program from the device.
struct Link {
  int ifindex;
  std::string name;
  OwnedFd fd;
};

struct Installed {
  relay_fp_key key;
  uint32_t slot;
};

// Packs a service into one 64-bit table key: 32 address bits above 16 port bits, so two services
// never collide. With ip_be 0x0100007F and port_be 0x901F the key is 0x0100007F901F.
uint64_t service_id(const NodeAddr& s) { return (uint64_t{s.ip_be} << 16) | s.port_be; }

bool is_loopback_net(uint32_t addr_be) { return (ntohl(addr_be) >> 24) == 127; }

// The last warning libbpf wrote while loading: it names what the kernel refused.
std::mutex print_mu;
std::string last_warning;

// Called by libbpf while open() holds print_mu, so it takes no lock itself. Each non-empty message
// replaces the one before; debug output is dropped.
int keep_warning(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG) return 0;
  char line[512];
  int n = vsnprintf(line, sizeof(line), format, args);
  // vsnprintf returns the length the whole message would have had, so a message of 600 characters
  // is cut to the 511 that fit, and a formatting error (negative) gives an empty text.
  std::string text(line, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) last_warning = std::move(text);
  return 0;
}

// Takes a positive errno value; callers save errno before anything else can change it.
std::string why(int err) {
  std::string text = std::strerror(err);
  // The measured minimum: the kernel's verifier refuses this program without CAP_PERFMON as
  // well, and CAP_SYS_ADMIN stands for both CAP_BPF and CAP_PERFMON.
  if (err == EPERM || err == EACCES)
    text += " (needs CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON, or CAP_NET_ADMIN and CAP_SYS_ADMIN)";
  return text;
}

// The device's link-layer type, through the calling thread's network namespace (sysfs would
// show the namespace it was mounted in).
Error device_facts(const char* name, unsigned short* type, bool* up) {
  OwnedFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return Error::from_errno("socket", errno);
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name);
  if (::ioctl(s.get(), SIOCGIFHWADDR, &req) != 0) return Error::from_errno(name, errno);
  *type = req.ifr_hwaddr.sa_family;
  // The flags share a union with the hardware address in ifreq, so the type has to be copied out
  // before this second call overwrites it.
  if (::ioctl(s.get(), SIOCGIFFLAGS, &req) != 0) return Error::from_errno(name, errno);
  *up = (req.ifr_flags & IFF_UP) != 0;
  return {};
}

struct Device {
  int ifindex;
  std::string name;
};

// The devices datagrams to `addr` come in on (see the header): loopback, and for 0.0.0.0 every
// device up, for another non-loopback address those that carry it; `*carried` tells whether
// one does.
Error devices_for(uint32_t addr, std::vector<Device>* out, bool* carried) {
  // Linux gives loopback index 1 in each network namespace. The name is left empty because
  // attach() looks it up from the index.
  out->push_back({1, ""});
  *carried = true;
  if (addr != 0 && is_loopback_net(addr)) return {};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::from_errno("getifaddrs", errno);
  *carried = addr == 0;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists a device once per address, and with a null address when it has none, so the
    // pointer is tested before the family. A device can therefore enter `out` more than once;
    // attach() skips the repeats.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0) continue;
    uint32_t here = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (addr != 0 && here != addr) continue;
    *carried = true;
    // Index 0 means the device went away since the list was taken; it is passed over.
    unsigned index = if_nametoindex(a->ifa_name);
    if (index != 0) out->push_back({static_cast<int>(index), a->ifa_name});
  }
  ::freeifaddrs(list);
  if (addr == 0) {
    // Devices up without an IPv4 address of their own still carry datagrams to the others'.
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return Error::from_errno("if_nameindex", errno);
    // The array ends with an entry of index 0. It also names devices that are down and those added
    // above; attach() drops both kinds.
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
      out->push_back({static_cast<int>(n->if_index), n->if_name});
    if_freenameindex(names);
  }
  return {};
}

}  // namespace

struct KernelFastPath::Impl {
  std::unique_ptr<bpf_object, ObjectCloser> object;
  // The three descriptors below are borrowed from `object`, which closes them; they must not be
  // closed here or used after it is gone.
  int prog_fd = -1;
  int pairs_fd = -1;
  int counts_fd = -1;
  // An array of maps with one slot: replacing its entry returns only after every program
  // run in progress has finished (the kernel waits for an RCU grace period).
  OwnedFd sync_outer;
  OwnedFd sync_inner;

  // Separate from `mu`, so that attaching devices, which takes several system calls, does not hold
  // up workers that install or remove directions.
  mutable std::mutex links_mu;
  std::vector<Link> links;

  mutable std::mutex mu;  // guards services and free_slots
  // Keyed by service_id(). It mirrors what is in the kernel's map, so that read() can find one
  // service's slots without walking that map.
  std::unordered_map<uint64_t, std::vector<Installed>> services;
  std::vector<uint32_t> free_slots;  // each one's counters are zero

  // Does nothing for a device already attached, which lets callers pass the same device
  // repeatedly. The lock is held from the search to the push_back, so two callers cannot both
  // attach one device.
  Error attach(const Device& d) {
    std::lock_guard lock(links_mu);
    for (const Link& l : links)
      if (l.ifindex == d.ifindex) return {};
    char name[IF_NAMESIZE] = {};
    // The current name is preferred, as a device may have been renamed since it was listed; the
    // listed name serves when the index no longer resolves.
    std::string shown = if_indextoname(static_cast<unsigned>(d.ifindex), name) ? name : d.name;
    unsigned short type = 0;
    bool up = false;
    if (Error e = device_facts(shown.c_str(), &type, &up); !e.ok())
      return Error::msg("attach the fast path to " + shown + ": " + e.text());
    // A device that is down or has another link type is passed over without an error. It is not
    // recorded in `links`, so a later call considers it again.
    if (!up || (type != ARPHRD_ETHER && type != ARPHRD_LOOPBACK)) return {};
    int fd = bpf_link_create(prog_fd, d.ifindex, static_cast<bpf_attach_type>(kTcxIngress), nullptr);
    if (fd < 0) {
      int err = errno;
      std::string text = "attach the fast path to " + shown + ": " + why(err);
      if (err == EINVAL) text += " (tcx links need Linux 6.6 or later)";
      return Error::msg(text);
    }
    links.push_back({d.ifindex, shown, OwnedFd(fd)});
    return {};
  }

  // `strict`: an address that no device carries is an error (else only loopback is taken:
  // at start-up, that service's bind fails and says so).
  Error attach_for(uint32_t addr, bool strict) {
    std::vector<Device> devices;
    bool carried = false;
    if (Error e = devices_for(addr, &devices, &carried); !e.ok())
      return Error::msg("attach the fast path: " + e.text());
    if (!carried && strict) {
      in_addr a{addr};
      return Error::msg(std::string("attach the fast path: no device up carries ") + inet_ntoa(a));
    }
    // Stops at the first failure. Devices attached before it stay in `links`; when open() is the
    // caller, they are detached as it drops the Impl.
    for (const Device& d : devices)
      if (Error e = attach(d); !e.ok()) return e;
    return {};
  }

  // Puts the same inner map back into the outer map's only slot. Nothing changes in the map; the
  // update is made for the wait it brings. Takes no lock, and must not be called with `mu` held,
  // or every worker would wait too.
  void wait_for_programs() {
    uint32_t zero = 0;
    int inner = sync_inner.get();
    (void)bpf_map_update_elem(sync_outer.get(), &zero, &inner, BPF_ANY);
  }

  // Counts since the slot was last zeroed. A failed lookup reads as zeros.
  relay_fp_counters counts_of(uint32_t slot) const {
    relay_fp_counters c{};
    if (bpf_map_lookup_elem(counts_fd, &slot, &c) != 0) c = {};
    return c;
  }
};

bool KernelFastPath::built_in() { return true; }

KernelFastPath::KernelFastPath(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The links go first (the members' order would close the object before them otherwise):
// nothing forwards once they are closed.
KernelFastPath::~KernelFastPath() {
  std::lock_guard lock(impl_->links_mu);
  impl_->links.clear();
}

Error KernelFastPath::open(const std::vector<uint32_t>& service_addrs,
                           std::unique_ptr<KernelFastPath>* out) {
  auto impl = std::make_unique<Impl>();
  {
    // The print callback is global to libbpf and `last_warning` to this file, so one load at a
    // time may use them. The lock is held until the error text has been built.
    std::lock_guard lock(print_mu);
    last_warning.clear();
    libbpf_print_fn_t previous = libbpf_set_print(keep_warning);
    bpf_object_open_opts opts{};
    opts.sz = sizeof(opts);
    opts.object_name = "relay_fast_path";
    bpf_object* obj = bpf_object__open_mem(relay_fast_path_object, relay_fast_path_object_size, &opts);
    int err = obj == nullptr ? errno : 0;
    if (obj != nullptr) {
      // Ownership is taken before the load, so a failed load still closes the object.
      impl->object.reset(obj);
      err = -bpf_object__load(obj);
    }
    libbpf_set_print(previous);
    if (err != 0) {
      std::string text = "load the fast path: " + why(err);
      // For EPERM the hint from why() is enough. EACCES keeps libbpf's message as well, since the
      // verifier also reports a rejected program that way.
      if (!last_warning.empty() && err != EPERM) text += " (" + last_warning + ")";
      return Error::msg(text);
    }
  }
  bpf_object* obj = impl->object.get();
  bpf_program* prog = bpf_object__find_program_by_name(obj, "relay_fast_path");
  bpf_map* pairs = bpf_object__find_map_by_name(obj, "relay_fp_pairs");
  bpf_map* counts = bpf_object__find_map_by_name(obj, "relay_fp_counts");
  if (prog == nullptr || pairs == nullptr || counts == nullptr)
    return Error::msg("load the fast path: the embedded object lacks its program or maps");
  impl->prog_fd = bpf_program__fd(prog);
  impl->pairs_fd = bpf_map__fd(pairs);
  impl->counts_fd = bpf_map__fd(counts);

  // The outer map needs an existing inner map at creation, as the pattern for what its slot may
  // hold; this one also becomes the value written in wait_for_programs().
  impl->sync_inner = OwnedFd(bpf_map_create(BPF_MAP_TYPE_ARRAY, "relay_fp_sync", 4, 4, 1, nullptr));
  if (impl->sync_inner.get() < 0)
    return Error::msg("load the fast path: create a map: " + why(errno));
  LIBBPF_OPTS(bpf_map_create_opts, outer_opts, .inner_map_fd = static_cast<__u32>(impl->sync_inner.get()));
  impl->sync_outer = OwnedFd(bpf_map_create(BPF_MAP_TYPE_ARRAY_OF_MAPS, "relay_fp_wait", 4, 4, 1, &outer_opts));
  if (impl->sync_outer.get() < 0)
    return Error::msg("load the fast path: create a map: " + why(errno));

  impl->free_slots.reserve(RELAY_FP_MAX_ENTRIES);
  // Pushed from the highest down, so that pop_back hands out slot 0 first, then 1, and so on.
  for (uint32_t s = RELAY_FP_MAX_ENTRIES; s > 0; --s) impl->free_slots.push_back(s - 1);

  for (uint32_t addr : service_addrs)
    if (Error e = impl->attach_for(addr, false); !e.ok()) return e;
  out->reset(new KernelFastPath(std::move(impl)));
  return {};
}

Error KernelFastPath::attach_for(uint32_t service_addr) {
  return impl_->attach_for(service_addr, true);
}

std::vector<std::string> KernelFastPath::devices() const {
  std::lock_guard lock(impl_->links_mu);
  std::vector<std::string> names;
  for (const Link& l : impl_->links) names.push_back(l.name);
  return names;
}

// Reserves a slot, writes the kernel's entry, then lists the direction. `mu` is released around
// the map update, and a failure there gives the slot back.
Error KernelFastPath::install(const NodeAddr& service, const NodeAddr& from, const NodeAddr& to) {
  relay_fp_value value{};
  value.key = {from.ip_be, from.port_be, service.port_be};
  value.service_addr = service.ip_be;
  value.source_addr = service.ip_be;
  value.partner_addr = to.ip_be;
  value.partner_port = to.port_be;
  if (value.source_addr == 0) {
    // The source the system picks for a socket bound to every address: its route's.
    OwnedFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = to.to_sockaddr();
    socklen_t len = sizeof(sa);
    // Connecting a UDP socket sends nothing: it makes the kernel choose a route and a source
    // address, which getsockname then reads.
    if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return Error::from_errno("fast path: route to " + to.text(), errno);
    value.source_addr = sa.sin_addr.s_addr;
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->free_slots.empty())
      return Error::msg("fast path: all " + std::to_string(RELAY_FP_MAX_ENTRIES) + " entries in use");
    value.slot = impl_->free_slots.back();
    impl_->free_slots.pop_back();
  }
  if (bpf_map_update_elem(impl_->pairs_fd, &value.key, &value, BPF_NOEXIST) != 0) {
    int err = errno;
    std::lock_guard lock(impl_->mu);
    // No entry ever pointed at this slot, so its counters are still zero, as `free_slots`
    // requires.
    impl_->free_slots.push_back(value.slot);
    return Error::from_errno("fast path: install " + from.text(), err);
  }
  std::lock_guard lock(impl_->mu);
  impl_->services[service_id(service)].push_back({value.key, value.slot});
  return {};
}

// The order matters: delete the entry, wait for running programs, read the counts, zero the slot,
// free it. Freeing earlier would let a late program run add to the next direction's counters. For
// a direction that is not installed it returns at once and leaves `*final` untouched.
void KernelFastPath::remove(const NodeAddr& service, const NodeAddr& from, FastPathCounts* final) {
  const relay_fp_key key{from.ip_be, from.port_be, service.port_be};
  const uint64_t id = service_id(service);
  auto same = [&](const Installed& i) {
    return i.key.sender_addr == key.sender_addr && i.key.sender_port == key.sender_port;
  };
  uint32_t slot = 0;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->services.find(id);
    if (it == impl_->services.end()) return;
    auto entry = std::find_if(it->second.begin(), it->second.end(), same);
    if (entry == it->second.end()) return;
    // Copied out because the lock is dropped for the wait, during which other installs and removes
    // may move the list's elements.
    slot = entry->slot;
  }
  (void)bpf_map_delete_elem(impl_->pairs_fd, &key);
  impl_->wait_for_programs();
  // Reading the final counts and unlisting the direction happen under one lock, the one read()
  // takes, so read() sees the direction either whole or not at all.
  std::lock_guard lock(impl_->mu);
  relay_fp_counters c = impl_->counts_of(slot);
  std::vector<Installed>& list = impl_->services[id];
  list.erase(std::find_if(list.begin(), list.end(), same));
  if (list.empty()) impl_->services.erase(id);
  // Added to what the caller passed, not assigned, so one object can collect several directions.
  if (final != nullptr) *final += FastPathCounts{c.datagrams, c.bytes, c.failed};
  const relay_fp_counters zero{};
  // A reused slot must start at zero: if 120 datagrams were left in it, the next direction would
  // report them as its own.
  if (bpf_map_update_elem(impl_->counts_fd, &slot, &zero, BPF_ANY) == 0)
    impl_->free_slots.push_back(slot);  // else the slot is not reused
}

// Sums the directions installed now; those removed are no longer in it, their counts having gone
// to remove()'s caller. A service with none gives zeros.
FastPathCounts KernelFastPath::read(const NodeAddr& service) const {
  FastPathCounts sum;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->services.find(service_id(service));
  if (it == impl_->services.end()) return sum;
  for (const Installed& i : it->second) {
    relay_fp_counters c = impl_->counts_of(i.slot);
    sum += FastPathCounts{c.datagrams, c.bytes, c.failed};
  }
  return sum;
}
