// Matching a JSON member name against a record member's name without regard to case.
//
// Equality is taken character by character under Unicode simple case folding. The record
// members of this system all have ASCII names, so only the characters whose simple fold orbit
// contains an ASCII letter matter: the two ASCII cases, plus KELVIN SIGN U+212A (with k) and
// LATIN SMALL LETTER LONG S U+017F (with s).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

// `name` is valid UTF-8 (as the JSON reader decodes it); `ascii_target` is an ASCII name.
bool equal_fold_ascii(std::string_view name, std::string_view ascii_target);

// The one rule by which a name selects what it names, in the configuration and in an auth
// request alike: an exact match wins over a match without regard to case, wherever both occur.
enum class NameMatch { kNone, kAnyCase, kExact };
NameMatch match_name(std::string_view name, std::string_view ascii_target);

// The choice that `name` selects: the one it equals exactly, else the first it equals without
// regard to case; an index into `choices`, or none.
std::optional<size_t> select_by_name(std::string_view name,
                                     std::span<const std::string_view> choices);
