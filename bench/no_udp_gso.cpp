// no_udp_gso: preloaded into relay-server (LD_PRELOAD) by the bench and the NAT lab to measure it
// without UDP segmentation offload: the probe for UDP_SEGMENT is refused as on a system without
// it, so the server sends with sendmmsg alone. The server itself takes no settings beyond its
// configuration file, so the switch lives here and not in it.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* len) {
  if (level == SOL_UDP && name == UDP_SEGMENT) {
    errno = ENOPROTOOPT;
    return -1;
  }
  using Real = int (*)(int, int, int, void*, socklen_t*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getsockopt"));
  return real(fd, level, name, value, len);
}
