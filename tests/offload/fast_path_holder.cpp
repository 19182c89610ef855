// A process that attaches the fast path and installs one direction, then holds it until its
// standard input ends or a signal ends it: the tests kill it to see what it leaves behind.
//   fast_path_holder SERVICE_IP SERVICE_PORT FROM_IP FROM_PORT TO_IP TO_PORT
// Prints "ready" once installed, or the error and exits 1.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "offload/kernel_fast_path.hpp"

static NodeAddr arg_addr(char** argv, int i) {
  in_addr a{};
  ::inet_pton(AF_INET, argv[i], &a);
  return NodeAddr{a.s_addr, htons(static_cast<uint16_t>(std::atoi(argv[i + 1])))};
}

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  NodeAddr service = arg_addr(argv, 1), from = arg_addr(argv, 3), to = arg_addr(argv, 5);
  std::unique_ptr<KernelFastPath> fp;
  Error e = KernelFastPath::open({service.ip_be}, &fp);
  if (e.ok()) e = fp->install(service, from, to);
  if (!e.ok()) {
    std::printf("%s\n", e.text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
