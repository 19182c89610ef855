// Writing a check's result for people: one line a finding, then a summary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "conf_check.hpp"

namespace relay_conf {

// 1-based line and column of a byte offset; columns count characters (UTF-8 code points), a
// tab is one.
struct TextPos {
  size_t line = 1;
  size_t column = 1;
};

// The positions of a text's bytes, found in time proportional to the text for every finding
// of a check together: the line starts are indexed once, and a position on the line of the one
// before it, further on, is counted on from there (a file of one long line stays linear).
// An offset past the end is the end's position. Views `bytes`, which must outlive it.
class TextPositions {
 public:
  explicit TextPositions(std::string_view bytes);
  TextPos at(size_t offset);
  size_t line_of(size_t offset) const;

 private:
  std::string_view bytes_;
  std::vector<size_t> line_starts_;  // the offset of each line's first byte
  size_t cursor_offset_ = 0;         // the last position asked for, to count on from
  TextPos cursor_;
};

// "FILE:LINE:COLUMN: problem: WHAT; MEND" (or "warning:").
std::string render_finding(std::string_view file, TextPositions& positions, const Finding& f);
// "FILE: N services, P problems, W warnings"
std::string render_summary(std::string_view file, const CheckResult& r);

}  // namespace relay_conf
