#include "platform/logger.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "platform/fd_io.hpp"

namespace {

// One lock for every line the process writes to standard error, so lines never interleave.
std::mutex& stderr_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string log_time_prefix() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[32];
  int len = std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
  return std::string(buf, len > 0 ? static_cast<size_t>(len) : 0);
}

void StderrLog::write_line(std::string_view body) {
  std::string line;
  line.reserve(body.size() + 21);
  // The time is read under the lock, so that the lines of all threads stand in time order.
  std::lock_guard<std::mutex> hold(stderr_lock());
  line = log_time_prefix();
  line.append(body);
  line.push_back('\n');
  // Nowhere is left to report a failing log to.
  static_cast<void>(write_all(fd_, line));
}


LogSink& process_log() {
  static StderrLog log;
  return log;
}

namespace log_detail {

void append_text(std::string* line, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      line->append("\\n");
    } else if (c == '\r') {
      line->append("\\r");
    } else {
      line->push_back(c);
    }
  }
}

}  // namespace log_detail

void write_stdout(std::string_view line) { static_cast<void>(write_all(STDOUT_FILENO, line)); }

OutputSink& process_stdout() {
  class StdoutSink final : public OutputSink {
   public:
    void write_line(std::string_view line) override { write_stdout(line); }
  };
  static StdoutSink sink;
  return sink;
}
