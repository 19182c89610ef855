// The diagnostic log and standard output.
//
// A log line is "YYYY/MM/DD HH:MM:SS " (local time), then its operands rendered as text with one
// blank between every two of them, then a newline. An operand that itself ends in a blank is
// still followed by the separator. The line is assembled whole and written with one write under
// a lock that every thread shares, so lines of different workers never mix.
//
// Texts in log lines may come from peers (IDs, room IDs, names in a request). A line feed or
// carriage return byte inside a text operand is written as the two characters \n or \r, so that
// no peer can start a forged line, and every other control byte but TAB (below 0x20, and 0x7F)
// as \xhh, so that none can move a terminal's cursor or erase what stands there
// (append_line_safe in platform/ascii.hpp); every other byte is written as it is.
//
// A line that cannot be written (the reader of a pipe went away: EPIPE, with SIGPIPE ignored; a
// full disk) is dropped and counted by stream; the next line is tried again. A reader that stays
// but stops reading blocks the writer, as any full pipe does.
//
// LogSink is the seam through which workers, admission and the configuration loader log: the
// process uses the stderr sink; tests use an in-memory sink and read the lines back.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"

class LogSink {
 public:
  virtual ~LogSink() = default;
  // `body` is the line's operands, already joined, without date prefix and newline.
  virtual void write_line(std::string_view body) = 0;
};

// Writes to standard error (or, for tests, another descriptor) with the date and time prefix;
// safe for concurrent use. Every line is one write under the one lock that all lines of the
// process share, so lines of different threads never mix, however long they are.
class StderrLog final : public LogSink {
 public:
  explicit StderrLog(int fd = 2) : fd_(fd) {}
  void write_line(std::string_view body) override;

 private:
  int fd_;
};

// The process's log (standard error).
LogSink& process_log();

namespace log_detail {
void append_text(std::string* line, std::string_view text);  // append_line_safe
inline void append(std::string* line, std::string_view s) { append_text(line, s); }
inline void append(std::string* line, const char* s) { append_text(line, s); }
inline void append(std::string* line, const std::string& s) { append_text(line, s); }
inline void append(std::string* line, const Error& e) { append_text(line, e.text()); }
template <typename Int>
  requires std::is_integral_v<Int>
void append(std::string* line, Int v) {
  line->append(std::to_string(v));
}
}  // namespace log_detail

// Joins the operands as a log line body: one blank between every two operands.
template <typename First, typename... Rest>
std::string log_body(const First& first, const Rest&... rest) {
  std::string line;
  log_detail::append(&line, first);
  ((line.push_back(' '), log_detail::append(&line, rest)), ...);
  return line;
}

template <typename... Operands>
void log_line(LogSink& sink, const Operands&... operands) {
  sink.write_line(log_body(operands...));
}

// Writes `line` (which carries its own newline) to standard output with one unbuffered write.
void write_stdout(std::string_view line);

// Where a worker's lines for standard output go: the seam that lets tests read them.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // `line` carries its own newline; it is written whole, with one write.
  virtual void write_line(std::string_view line) = 0;
};

// The process's standard output, through write_stdout.
OutputSink& process_stdout();

// Lines that the process's log (standard error, through StderrLog) or write_stdout could not
// write, since the start; any thread adds and reads.
enum class Stream { kLog, kStdout };
class UnwrittenLines {
 public:
  void add() { n_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t read() const { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> n_{0};
};
UnwrittenLines& unwritten_lines(Stream stream);
