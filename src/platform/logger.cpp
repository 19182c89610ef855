#include "platform/logger.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/ascii.hpp"
#include "platform/fd_io.hpp"

namespace {

// One lock for every line the process writes to standard error, so lines never interleave.
std::mutex& stderr_lock() {
  static std::mutex mu;
  return mu;
}

// "YYYY/MM/DD HH:MM:SS " for `now` in local time, into `out`; returns its length.
size_t format_time_prefix(time_t now, char (&out)[32]) {
  struct tm local {};
  ::localtime_r(&now, &local);
  int len = std::snprintf(out, sizeof(out), "%04d/%02d/%02d %02d:%02d:%02d ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

// The prefix of the current second, formatted once a second rather than once a line: a worker
// that logs every datagram of a flood spends its time in the kernel's write, not in
// localtime_r and snprintf. Guarded by stderr_lock().
struct TimePrefixCache {
  time_t second = -1;
  char text[32] = {};
  size_t len = 0;

  std::string_view now() {
    time_t t = ::time(nullptr);
    if (t != second) {
      second = t;
      len = format_time_prefix(t, text);
    }
    return std::string_view(text, len);
  }
};

}  // namespace

// Declared for tests and benchmarks alone, in tests/support/log_time.hpp.
std::string log_time_prefix() {
  char buf[32];
  size_t len = format_time_prefix(::time(nullptr), buf);
  return std::string(buf, len);
}

void StderrLog::write_line(std::string_view body) {
  static TimePrefixCache prefix_cache;
  // Nearly every line fits this buffer, so writing one allocates nothing; a longer one (a large
  // auth request rendered in full) is assembled on the heap.
  char small[2048];
  std::string large;
  char* line = small;
  if (body.size() + sizeof(TimePrefixCache::text) + 1 > sizeof(small)) {
    large.resize(body.size() + sizeof(TimePrefixCache::text) + 1);
    line = large.data();
  }
  // The time is read under the lock, so that the lines of all threads stand in time order.
  std::lock_guard<std::mutex> hold(stderr_lock());
  const std::string_view prefix = prefix_cache.now();
  std::memcpy(line, prefix.data(), prefix.size());
  if (!body.empty()) std::memcpy(line + prefix.size(), body.data(), body.size());
  const size_t size = prefix.size() + body.size() + 1;
  line[size - 1] = '\n';
  // Nowhere is left to report a failing log to: the line is counted, and the next one tries
  // again (a reader that went away, a full disk that has room again).
  if (!write_all(fd_, std::string_view(line, size)).ok()) unwritten_lines(Stream::kLog).add();
}


LogSink& process_log() {
  static StderrLog log;
  return log;
}

namespace log_detail {

void append_text(std::string* line, std::string_view text) { append_line_safe(text, line); }

}  // namespace log_detail

void write_stdout(std::string_view line) {
  if (!write_all(STDOUT_FILENO, line).ok()) unwritten_lines(Stream::kStdout).add();
}

UnwrittenLines& unwritten_lines(Stream stream) {
  static UnwrittenLines counts[2];
  return counts[stream == Stream::kLog ? 0 : 1];
}

OutputSink& process_stdout() {
  class StdoutSink final : public OutputSink {
   public:
    void write_line(std::string_view line) override { write_stdout(line); }
  };
  static StdoutSink sink;
  return sink;
}
