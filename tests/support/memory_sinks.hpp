// In-memory stand-ins for the log and standard output, for tests and fuzz targets: they keep
// what the code under test writes so that it can be read back and compared line by line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger.hpp"

// Keeps every line written to `Sink` (a LogSink: bodies without time prefix or newline; an
// OutputSink: lines as written, newline included); safe for concurrent use.
template <typename Sink>
class MemoryLines final : public Sink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

using MemoryLog = MemoryLines<LogSink>;
using MemoryOutput = MemoryLines<OutputSink>;
