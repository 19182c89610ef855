#include "platform/logger.hpp"
#include "support/memory_sinks.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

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

}  // namespace
