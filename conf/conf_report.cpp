/*
 * Turns findings and totals into text lines without a trailing newline. A finding carries just a
 * byte offset, so render_finding needs the same bytes that were checked to work out the line and
 * column through position_of.
 */
#include "conf_report.hpp"

#include <algorithm>

namespace relay_conf {

namespace {

std::string plural(size_t n, std::string_view word) {
  std::string out = std::to_string(n) + " " + std::string(word);
  if (n != 1) out += 's';
  return out;
}

}  // namespace

TextPos position_of(std::string_view bytes, size_t offset) {
  TextPos p;
  // An offset past the end is treated as the end, which keeps the loop inside the text.
  offset = std::min(offset, bytes.size());
  for (size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character before
      ++p.column;
    }
  }
  return p;
}

std::string render_finding(std::string_view file, std::string_view bytes, const Finding& f) {
  const TextPos p = position_of(bytes, f.offset);
  std::string out(file);
  out += ':' + std::to_string(p.line) + ':' + std::to_string(p.column) + ": ";
  out += f.severity == Severity::kProblem ? "problem: " : "warning: ";
  out += f.what;
  out += "; ";
  out += f.mend;
  return out;
}

std::string render_summary(std::string_view file, const CheckResult& r) {
  return std::string(file) + ": " + plural(r.services, "service") + ", " +
         plural(r.problems, "problem") + ", " + plural(r.warnings, "warning");
}

}  // namespace relay_conf
