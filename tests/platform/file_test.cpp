#include "platform/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace {

TEST(ReadFile, ReadsAWholeFileAndNamesTheFailedStepPathAndReason) {
  struct Case {
    std::string path;
    std::string error;  // empty: read
  } cases[] = {
      {"/nonexistent/relay.json", "open /nonexistent/relay.json: No such file or directory"},
      {"/tmp", "read /tmp: Is a directory"},
      {"/proc/self/cmdline", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string out;
    const Error err = read_file(c.path, &out);
    EXPECT_EQ(err.text(), c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok());
      EXPECT_FALSE(out.empty());  // a file whose size stat gives as 0, read to its end
    }
  }
}

// Reading by others is the worse and is named first; writing alone counts too.
TEST(OthersAccess, ReadingBeforeWritingAndTheOwnersBitsNeverCount) {
  struct Case {
    mode_t mode;
    OthersAccess want;
  } cases[] = {
      {0600, OthersAccess::kNone}, {0700, OthersAccess::kNone}, {0640, OthersAccess::kRead},
      {0604, OthersAccess::kRead}, {0620, OthersAccess::kWrite}, {0602, OthersAccess::kWrite},
      {0666, OthersAccess::kRead}, {S_IFREG | 0600, OthersAccess::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(others_access(c.mode), c.want) << std::oct << c.mode;
  }
}

}  // namespace
