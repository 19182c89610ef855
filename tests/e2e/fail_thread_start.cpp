// Preloaded (LD_PRELOAD) into relay-server by worker_start_test.cpp: the pthread_create calls
// whose numbers (1 = the process's first) RELAY_TEST_FAIL_THREADS lists, comma-separated, fail
// with EAGAIN, as they do when the system has no thread or memory left to give. Every other call
// goes on to the real pthread_create.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

bool listed(const char* thread_numbers, int n) {
  const std::string list = std::string(",") + thread_numbers + ",";
  return list.find("," + std::to_string(n) + ",") != std::string::npos;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  static std::atomic<int> calls{0};
  const int n = ++calls;
  const char* thread_numbers = std::getenv("RELAY_TEST_FAIL_THREADS");
  if (thread_numbers != nullptr && listed(thread_numbers, n)) return EAGAIN;
  return real(thread, attr, start, arg);
}
