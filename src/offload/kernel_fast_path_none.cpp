// The fast path of a build without clang or libbpf: open() says so, and the relay forwards in
// user space.
#include "kernel_fast_path.hpp"

struct KernelFastPath::Impl {};

bool KernelFastPath::built_in() { return false; }

KernelFastPath::KernelFastPath(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KernelFastPath::~KernelFastPath() = default;

Error KernelFastPath::open(const std::vector<uint32_t>&, std::unique_ptr<KernelFastPath>*) {
  return Error::msg("this relay-server was built without the fast path (no clang or libbpf-dev)");
}

Error KernelFastPath::attach_for(uint32_t) { return Error::msg("no fast path in this build"); }
std::vector<std::string> KernelFastPath::devices() const { return {}; }
Error KernelFastPath::install(const NodeAddr&, const NodeAddr&, const NodeAddr&) {
  return Error::msg("no fast path in this build");
}
void KernelFastPath::remove(const NodeAddr&, const NodeAddr&, FastPathCounts*) {}
FastPathCounts KernelFastPath::read(const NodeAddr&) const { return {}; }
