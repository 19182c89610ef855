/*
 * Checks how a relay key is obtained: first the trimming of a key file's content alone, then the
 * choice between a key file and an environment value. Both tests walk a table and name the failing
 * row. The second writes real files with set modes into a temporary directory, since the warnings
 * depend on permission bits, and checks the error, key and warning of each call together.
 */
#include "key_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.hpp"

namespace relay_client {
namespace {

TEST(KeySource, FileContent) {
  struct Case {
    std::string_view content;
    std::string_view key;
  };
  // The line end taken off may be LF or CR LF, and CR LF goes as one unit: the eight bytes of the
  // third row come back as the six of s3cret.
  const Case cases[] = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},  // only one line end goes
      {" s3cret \t\n", " s3cret \t"},  // blanks may belong to the key
      {"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_from_file_content(c.content), c.key) << e2e::printable(c.content);
  }
}

TEST(KeySource, WhereTheKeyComesFrom) {
  e2e::TempDir dir;
  // chmod follows each write because it sets the mode outright, whatever the umask left on the new
  // file.
  const std::string file = dir.write("key", "from-file\n");
  ::chmod(file.c_str(), 0600);
  const std::string open_file = dir.write("open-key", "from-open-file");
  ::chmod(open_file.c_str(), 0644);
  const std::string writable_file = dir.write("writable-key", "from-writable-file");
  ::chmod(writable_file.c_str(), 0620);
  // 0xC3 opens a two-byte UTF-8 sequence, and the parenthesis after it is no continuation byte.
  const std::string bad_utf8 = dir.write("bad-key", "\xC3(");
  ::chmod(bad_utf8.c_str(), 0600);
  const std::string empty_file = dir.write("empty-key", "");
  ::chmod(empty_file.c_str(), 0600);
  const std::string line_end_file = dir.write("line-end-key", "\n");
  ::chmod(line_end_file.c_str(), 0600);

  struct Case {
    const char* name;
    std::string key_file;
    // Null stands for a variable that is not set; an empty string is one set to nothing, which has
    // an error of its own.
    const char* env;
    std::string_view key;            // when loaded
    std::string error_part;          // when refused
    std::string warning_part;        // empty: no warning
  };
  // A key file that is named settles the matter: when it is empty the load fails, even with
  // from-env at hand.
  const Case cases[] = {
      {"environment", "", "from-env", "from-env", "", ""},
      {"an empty environment value", "", "", "", "RELAY_KEY is set to nothing", ""},
      {"an empty file", empty_file, "from-env", "", "the key file " + empty_file + " is empty",
       ""},
      {"a file with a line end alone", line_end_file, nullptr, "", "is empty", ""},
      {"a file wins over the environment", file, "from-env", "from-file", "", ""},
      {"a file that others may read", open_file, nullptr, "from-open-file", "",
       "chmod 600 " + open_file},
      {"a file that others may change", writable_file, nullptr, "from-writable-file", "",
       "may be changed by other users of this machine; restrict it with chmod 600 " +
           writable_file},
      {"neither", "", nullptr, "", "set the environment variable RELAY_KEY", ""},
      {"a missing file", dir.path() + "/none", nullptr, "", "cannot read the key file", ""},
      {"a directory", dir.path(), nullptr, "", "cannot read the key file", ""},
      {"not UTF-8 in a file", bad_utf8, nullptr, "", "not valid UTF-8", ""},
      {"not UTF-8 in the environment", "", "\xFF", "", "RELAY_KEY: the key is not valid UTF-8",
       ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with marker text: a refused load must leave the key alone, while a call
    // with nothing to warn of must clear the warning, also when it fails.
    std::string key = "untouched";
    std::string warning = "stale";
    const Error err = load_key(c.key_file, c.env, &key, &warning);
    if (c.error_part.empty()) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.text();
      EXPECT_EQ(key, c.key) << c.name;
    } else {
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_NE(err.text().find(c.error_part), std::string::npos) << c.name << ": " << err.text();
      EXPECT_EQ(key, "untouched") << c.name;
    }
    if (c.warning_part.empty()) {
      EXPECT_EQ(warning, "") << c.name;
    } else {
      EXPECT_NE(warning.find(c.warning_part), std::string::npos) << c.name << ": " << warning;
    }
    // No message ever carries a key.
    for (const std::string_view secret : {"from-env", "from-file", "from-open-file"}) {
      EXPECT_EQ(err.text().find(secret), std::string::npos) << c.name;
      EXPECT_EQ(warning.find(secret), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace relay_client
