#include "platform/logger.hpp"
#include "support/log_time.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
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
      {log_body(std::string("nul\0byte", 8)), "nul\\x00byte"},
      // What a terminal would act on is shown, TAB and everything from 0x80 on are kept.
      {log_body(std::string("\x1b[2K\x1b[1A\a\t\x7f\x1f \xc3\xa9")),
       "\\x1b[2K\\x1b[1A\\x07\t\\x7f\\x1f \xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Logger, TimePrefixIsLocalDateAndTimeWithTrailingBlank) {
  EXPECT_TRUE(std::regex_match(log_time_prefix(),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

// One line of the test below: "YYYY/MM/DD HH:MM:SS thread T line I FILL", read by hand. A
// std::regex over a 20,000-byte line recurses once a character in libstdc++, deep enough to
// overflow a sanitizer's thread stack.
struct WrittenLine {
  int thread = 0;
  int line = 0;
  std::string_view fill;
};

std::optional<WrittenLine> parse_written_line(std::string_view s) {
  constexpr std::string_view kPrefixForm = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < kPrefixForm.size()) return std::nullopt;
  for (size_t k = 0; k < kPrefixForm.size(); ++k) {
    const bool digit = s[k] >= '0' && s[k] <= '9';
    if (kPrefixForm[k] == 'd' ? !digit : s[k] != kPrefixForm[k]) return std::nullopt;
  }
  s.remove_prefix(kPrefixForm.size());
  auto word = [&s](std::string_view w) {
    if (!s.starts_with(w)) return false;
    s.remove_prefix(w.size());
    return true;
  };
  auto number = [&s](int* out) {
    size_t n = 0;
    *out = 0;
    while (n < s.size() && n < 6 && s[n] >= '0' && s[n] <= '9') *out = *out * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    return n > 0;
  };
  WrittenLine w;
  if (!word("thread ") || !number(&w.thread) || !word(" line ") || !number(&w.line) ||
      !word(" ") || s.empty()) {
    return std::nullopt;
  }
  for (const char c : s) {
    if (c < 'a' || c > 'd') return std::nullopt;
  }
  w.fill = s;
  return w;
}

// The real logger through a pipe: threads write lines of many lengths at once, some far beyond
// what a pipe writes atomically (PIPE_BUF), and every line must come out whole, prefixed, once.
TEST(Logger, StderrLinesFromManyThreadsStayWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string captured;
  std::thread reader([&captured, fd = fds[0]] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) captured.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  {
    StderrLog log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          // 1 to ~20000 bytes of the thread's own letter, so a torn line shows as mixed letters.
          const std::string fill(static_cast<size_t>((i * 137) % 20000 + 1), static_cast<char>('a' + t));
          log_line(log, "thread", t, "line", i, fill);
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  size_t start = 0;
  int count = 0;
  for (size_t end; (end = captured.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(captured.data() + start, end - start);
    const std::optional<WrittenLine> w = parse_written_line(line);
    ASSERT_TRUE(w.has_value()) << "torn or unknown line: " << line.substr(0, 80);
    const int t = w->thread;
    const int i = w->line;
    ASSERT_LT(t, kThreads);
    ASSERT_LT(i, kLines);
    EXPECT_EQ(w->fill, std::string(static_cast<size_t>((i * 137) % 20000 + 1), static_cast<char>('a' + t)));
    EXPECT_FALSE(seen[t][i]) << "line written twice";
    seen[t][i] = true;
    ++count;
  }
  EXPECT_EQ(start, captured.size()) << "output ends inside a line";
  EXPECT_EQ(count, kThreads * kLines);
}

// Standard error sent to a temporary file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() {
    // Text still buffered in stdio is flushed first, or it would land in the temporary file.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Standard error is put back before the file is closed, so descriptor 2 is valid throughout.
  // Closing a tmpfile also deletes it.
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      // pread keeps its own position. The file and descriptor 2 share one offset, and moving it
      // would make later log lines overwrite earlier ones.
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
    // Taken inside the block, because the destructor closes the file.
    text = captured.text();
  }
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t at = 0;
  for (const std::string& body : bodies) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "missing line for a body of " << body.size() << " bytes";
    const std::string line = text.substr(at, nl - at);
    // The prefix is 20 bytes: 10 of date, a blank, 8 of time and a blank.
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), prefix)) << line.substr(0, 40);
    EXPECT_EQ(line.substr(20), body);
    at = nl + 1;
  }
  EXPECT_EQ(at, text.size()) << "nothing after the last line";
}

}  // namespace
