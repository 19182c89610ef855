// Writing a check's result for people: one line a finding, then a summary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "conf_check.hpp"

namespace relay_conf {

// 1-based line and column of a byte offset; columns count characters (UTF-8 code points), a
// tab is one.
struct TextPos {
  size_t line = 1;
  size_t column = 1;
};
TextPos position_of(std::string_view bytes, size_t offset);

// "FILE:LINE:COLUMN: problem: WHAT; MEND" (or "warning:").
std::string render_finding(std::string_view file, std::string_view bytes, const Finding& f);
// "FILE: N services, P problems, W warnings"
std::string render_summary(std::string_view file, const CheckResult& r);

}  // namespace relay_conf
