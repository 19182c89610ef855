// Matching a JSON member name against a record member's name without regard to case.
//
// Equality is taken character by character under Unicode simple case folding. The record
// members of this system all have ASCII names, so only the characters whose simple fold orbit
// contains an ASCII letter matter: the two ASCII cases, plus KELVIN SIGN U+212A (with k) and
// LATIN SMALL LETTER LONG S U+017F (with s).
#pragma once

#include <string_view>

// `name` is valid UTF-8 (as the JSON reader decodes it); `ascii_target` is an ASCII name.
bool equal_fold_ascii(std::string_view name, std::string_view ascii_target);
