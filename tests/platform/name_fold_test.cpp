#include "platform/name_fold.hpp"

#include <gtest/gtest.h>

namespace {

TEST(NameFold, Table) {
  struct Case {
    const char* name;
    const char* target;
    bool equal;
  };
  const Case kCases[] = {
      {"key", "key", true},
      {"KEY", "key", true},
      {"Key", "key", true},
      {"kEy", "key", true},
      {"key", "Key", true},
      {"\xE2\x84\xAA" "ey", "key", true},       // KELVIN SIGN for k
      {"\xE2\x84\xAA" "EY", "Key", true},
      {"\xC5\xBF" "ervices", "services", true},  // LONG S for s
      {"SERVICE\xC5\xBF", "services", true},
      {"roomid", "RoomID", true},
      {"", "", true},
      {"keys", "key", false},
      {"ke", "key", false},
      {"", "key", false},
      {"k\xC3\xA9", "key", false},               // é
      {"K\xCC\x81" "ey", "key", false},          // K and a combining acute accent
      {"\xC4\xB0" "d", "id", false},             // İ (dotted capital I)
      {"\xC4\xB1" "d", "id", false},             // ı (dotless small i)
      {"\xE2\x84\xAA" "ey", "sey", false},       // Kelvin is no s
      {"\xC5\xBF" "ey", "key", false},           // long s is no k
      {"\xE2\x84", "k", false},                  // a cut Kelvin sign
      {"ro0mid", "roomid", false},
      {"k@y", "k`y", false},                     // '@' and '`' are no case pair
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(equal_fold_ascii(c.name, c.target), c.equal) << c.name << " vs " << c.target;
  }
}

}  // namespace
