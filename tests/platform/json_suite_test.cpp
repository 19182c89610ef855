// Runs the reader over a JSON conformance corpus: y_* files must be read, n_* files must
// fail, and i_* files (where RFC 8259 leaves the choice to the reader) get the outcome that
// this reader's rules decide, read as strictly as an auth request is. The corpus lives outside
// the repository (the CMake setting RELAY_JSON_SUITE_DIR); without it these tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/json.hpp"
#include "support/skip.hpp"

namespace {

// The corpus directory, or empty when the build was configured without one.
std::filesystem::path suite_dir() { return std::filesystem::path(JSON_SUITE_DIR); }

// The line a skipped test leaves in the test log; `make test` shows it.
constexpr const char* kNoSuite =
    "no JSON conformance corpus: configure with -DRELAY_JSON_SUITE_DIR=DIR "
    "(the y_/n_/i_ files) to run the reader's suite test";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The i_* files and whether they are read (true) or refused (false).
const std::map<std::string, bool>& implementation_defined() {
  static const std::map<std::string, bool> table = {
      // Numbers whose nearest double is infinite are refused; underflow reads as zero, and
      // integers too big for 64 bits are still numbers.
      {"i_number_double_huge_neg_exp.json", true},
      {"i_number_huge_exp.json", false},
      {"i_number_neg_int_huge_exp.json", false},
      {"i_number_pos_double_huge_exp.json", false},
      {"i_number_real_neg_overflow.json", false},
      {"i_number_real_pos_overflow.json", false},
      {"i_number_real_underflow.json", true},
      {"i_number_too_big_neg_int.json", true},
      {"i_number_too_big_pos_int.json", true},
      {"i_number_very_big_negative_int.json", true},
      // Lone surrogate escapes and invalid UTF-8 bytes become U+FFFD.
      {"i_object_key_lone_2nd_surrogate.json", true},
      {"i_string_1st_surrogate_but_2nd_missing.json", true},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
      {"i_string_UTF-8_invalid_sequence.json", true},
      {"i_string_UTF8_surrogate_U+D800.json", true},
      {"i_string_incomplete_surrogate_and_escape_valid.json", true},
      {"i_string_incomplete_surrogate_pair.json", true},
      {"i_string_incomplete_surrogates_escape_valid.json", true},
      {"i_string_invalid_lonely_surrogate.json", true},
      {"i_string_invalid_surrogate.json", true},
      {"i_string_invalid_utf-8.json", true},
      {"i_string_inverted_surrogates_U+1D11E.json", true},
      {"i_string_iso_latin_1.json", true},
      {"i_string_lone_second_surrogate.json", true},
      {"i_string_lone_utf8_continuation_byte.json", true},
      {"i_string_not_in_unicode_range.json", true},
      {"i_string_overlong_sequence_2_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes.json", true},
      {"i_string_overlong_sequence_6_bytes_null.json", true},
      {"i_string_truncated-utf-8.json", true},
      // Only UTF-8 without a byte order mark is JSON here.
      {"i_string_UTF-16LE_with_BOM.json", false},
      {"i_string_utf16BE_no_BOM.json", false},
      {"i_string_utf16LE_no_BOM.json", false},
      {"i_structure_UTF-8_BOM_empty_object.json", false},
      {"i_structure_500_nested_arrays.json", true},
  };
  return table;
}

TEST(JsonSuite, EveryFileGetsItsOutcome) {
  const std::filesystem::path dir = suite_dir();
  if (dir.empty()) RELAY_SKIP() << kNoSuite;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  json::ParseOptions strict;
  strict.reject_infinite_numbers = true;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    bool expect_ok;
    if (name.starts_with("y_")) {
      expect_ok = true;
    } else if (name.starts_with("n_")) {
      expect_ok = false;
    } else if (name.starts_with("i_")) {
      auto it = implementation_defined().find(name);
      if (it == implementation_defined().end()) {
        ADD_FAILURE() << name << " has no expected outcome in the table";
        continue;
      }
      expect_ok = it->second;
    } else {
      continue;
    }
    ++files;
    const std::string input = read_file(entry.path());
    json::Document doc;
    Error err = json::parse(input, strict, &doc);
    if (expect_ok) {
      EXPECT_TRUE(err.ok()) << name << ": " << err.text();
      EXPECT_FALSE(doc.empty()) << name;
    } else {
      EXPECT_FALSE(err.ok()) << name << " was read";
      EXPECT_TRUE(doc.empty()) << name;
      EXPECT_NE(err.text().find("offset"), std::string::npos) << name << ": " << err.text();
    }
  }
  // The corpus has some 300 files; a handful would mean a wrong directory or a broken listing.
  EXPECT_GT(files, 250);
}

TEST(JsonSuite, OverflowingNumbersReadAsInfinityWhenAllowed) {
  const char* const kFiles[] = {
      "i_number_huge_exp.json",          "i_number_neg_int_huge_exp.json",
      "i_number_pos_double_huge_exp.json", "i_number_real_neg_overflow.json",
      "i_number_real_pos_overflow.json",
  };
  const std::filesystem::path dir = suite_dir();
  if (dir.empty()) RELAY_SKIP() << kNoSuite;
  for (const char* file : kFiles) {
    const std::string input = read_file(dir / file);
    ASSERT_FALSE(input.empty()) << file;
    json::Document doc;
    Error err = json::parse(input, json::ParseOptions{}, &doc);
    ASSERT_TRUE(err.ok()) << file << ": " << err.text();
    // Each file is one array holding the number.
    ASSERT_EQ(doc.size(), 2u) << file;
    const json::Node& n = doc.node(1);
    ASSERT_EQ(n.kind, json::Kind::kNumber) << file;
    EXPECT_TRUE(std::isinf(n.number)) << file << " gave " << n.number;
    EXPECT_EQ(std::signbit(n.number), doc.text(1).starts_with("-")) << file;
  }
}

}  // namespace
