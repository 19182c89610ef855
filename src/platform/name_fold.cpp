#include "platform/name_fold.hpp"

#include <cstddef>

#include "platform/ascii.hpp"

bool equal_fold_ascii(std::string_view name, std::string_view ascii_target) {
  // The name's characters may be longer than one byte, so the two are walked separately.
  size_t n = 0;
  for (char t : ascii_target) {
    if (n >= name.size()) return false;
    char want = ascii_lower(t);
    auto c = static_cast<unsigned char>(name[n]);
    if (c < 0x80) {
      if (ascii_lower(static_cast<char>(c)) != want) return false;
      n += 1;
    } else if (want == 'k' && name.substr(n, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      n += 3;
    } else if (want == 's' && name.substr(n, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      n += 2;
    } else {
      return false;  // no other non-ASCII character folds to an ASCII letter
    }
  }
  return n == name.size();
}

NameMatch match_name(std::string_view name, std::string_view ascii_target) {
  if (name == ascii_target) return NameMatch::kExact;
  return equal_fold_ascii(name, ascii_target) ? NameMatch::kAnyCase : NameMatch::kNone;
}

std::optional<size_t> select_by_name(std::string_view name,
                                     std::span<const std::string_view> choices) {
  std::optional<size_t> any_case;
  for (size_t i = 0; i < choices.size(); ++i) {
    const NameMatch m = match_name(name, choices[i]);
    if (m == NameMatch::kExact) return i;
    if (m == NameMatch::kAnyCase && !any_case) any_case = i;
  }
  return any_case;
}
