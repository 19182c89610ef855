// In-memory stand-ins for the log and standard output, for tests and fuzz targets: they keep
// what the code under test writes so that it can be read back and compared line by line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/logger.hpp"
#include "support/memory_sinks.hpp"

// Keeps log line bodies (no time prefix, no newline); safe for concurrent use.
class MemoryLog final : public LogSink {
 public:
  void write_line(std::string_view body) override {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.emplace_back(body);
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

// Keeps standard-output lines as written (each with its newline); safe for concurrent use.
class MemoryOutput final : public OutputSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};
