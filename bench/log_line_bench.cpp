// Micro-benchmark of one log line written to standard error, as a worker writes one for every
// datagram of a sender that is not admitted ("unknown packet, abort it"). Standard error goes
// to a temporary file, as under a service manager that collects it.
//
// BM_StderrLog is the process's logger. BM_FormatEachLine is the same line built the simple
// way, side by side in the same run: the time read and formatted with localtime_r and snprintf
// for every line, and the line assembled in heap strings, then one write under one lock. The
// ratio of the two is what the logger saves a flooded worker (and the neighbours that share its
// CPU); the kernel's write is the same in both.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/logger.hpp"
#include "support/log_time.hpp"

namespace {

// Points standard error at a temporary file, emptied between runs, for the whole program.
void stderr_to_file() {
  static std::FILE* file = [] {
    std::FILE* f = std::tmpfile();
    ::dup2(::fileno(f), STDERR_FILENO);
    return f;
  }();
  if (::ftruncate(::fileno(file), 0) != 0) std::abort();
}

void BM_StderrLog(benchmark::State& state) {
  stderr_to_file();
  LogSink& log = process_log();
  for (auto _ : state) log_line(log, "unknown packet, abort it");
}
BENCHMARK(BM_StderrLog);

void BM_FormatEachLine(benchmark::State& state) {
  stderr_to_file();
  static std::mutex mu;
  for (auto _ : state) {
    std::string body = log_body("unknown packet, abort it");
    std::string line;
    line.reserve(body.size() + 21);
    std::lock_guard<std::mutex> hold(mu);
    line = log_time_prefix();
    line.append(body);
    line.push_back('\n');
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0) std::abort();
  }
}
BENCHMARK(BM_FormatEachLine);

}  // namespace

BENCHMARK_MAIN();
