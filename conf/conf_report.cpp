/*
 * Turns byte offsets into lines and columns, and writes findings and totals as text.
 * render_finding asks TextPositions::at, which keeps a cursor between calls: findings in file
 * order cost one pass over the text, while another order gives the same positions but may count a
 * line again.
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

TextPositions::TextPositions(std::string_view bytes) : bytes_(bytes) {
  line_starts_.push_back(0);
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    line_starts_.push_back(i + 1);
  }
}

size_t TextPositions::line_of(size_t offset) const {
  offset = std::min(offset, bytes_.size());
  // The last line that starts at or before `offset`; the first starts at 0.
  const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  return static_cast<size_t>(after - line_starts_.begin());
}

TextPos TextPositions::at(size_t offset) {
  offset = std::min(offset, bytes_.size());
  const size_t line = line_of(offset);
  // The cursor only counts forward, so another line or an earlier offset begins again at column 1.
  if (line != cursor_.line || offset < cursor_offset_) {
    cursor_ = {.line = line, .column = 1};
    cursor_offset_ = line_starts_[line - 1];
  }
  for (; cursor_offset_ < offset; ++cursor_offset_) {
    // Continuation bytes belong to the character before; a line feed cannot lie in between.
    if ((static_cast<unsigned char>(bytes_[cursor_offset_]) & 0xC0) != 0x80) ++cursor_.column;
  }
  return cursor_;
}

std::string render_finding(std::string_view file, TextPositions& positions, const Finding& f) {
  const TextPos p = positions.at(f.offset);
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
