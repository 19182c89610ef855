#include "platform/logger.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Logger, OperandsJoinWithOneBlankEvenAfterATrailingBlank) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {log_body("relay server start..."), "relay server start..."},
      {log_body("enter ", int64_t{0}, "relay core process"), "enter  0 relay core process"},
      {log_body("exit", int64_t{-12}, "relay core process"), "exit -12 relay core process"},
      {log_body("cur room id: ", std::string(), "new node room id: ", std::string("r1")),
       "cur room id:   new node room id:  r1"},
      {log_body("Error reading file:", Error::msg("open x: No such file or directory")),
       "Error reading file: open x: No such file or directory"},
      {log_body("id", std::string("a\nb\rc\\n")), "id a\\nb\\rc\\n"},
      {log_body(std::string("nul\0byte", 8)), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Logger, TimePrefixIsLocalDateAndTimeWithTrailingBlank) {
  EXPECT_TRUE(std::regex_match(log_time_prefix(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  MemoryLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log_line(log, "thread", t, "line", i);
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(thread \d line \d+)"))) << line;
  }
}

// Standard error sent to a temporary file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof(buf), at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(Logger, StderrLinesCarryTheTimePrefixWhateverTheirLength) {
  // Empty, short, and longer than the on-stack line buffer (assembled on the heap).
  const std::vector<std::string> bodies = {"", "unknown packet, abort it",
                                           std::string(2017, 'x') + "!", std::string(9000, 'y')};
  std::string text;
  {
    CapturedStderr captured;
    for (const std::string& body : bodies) process_log().write_line(body);
    text = captured.text();
  }
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t at = 0;
  for (const std::string& body : bodies) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "missing line for a body of " << body.size() << " bytes";
    const std::string line = text.substr(at, nl - at);
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), prefix)) << line.substr(0, 40);
    EXPECT_EQ(line.substr(20), body);
    at = nl + 1;
  }
  EXPECT_EQ(at, text.size()) << "nothing after the last line";
}

}  // namespace
