// UTF-8: the one definition of a well-formed sequence, for the JSON reader, the JSON string
// writer and the client's checks of its own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence at the start of `s` (1 for an ASCII byte), or 0
// when its first byte does not begin one: overlong forms, encoded surrogates, code points above
// U+10FFFF and truncated sequences all give 0, so that a caller replacing bad bytes replaces the
// lead byte alone and looks at the following bytes afresh. `s` must not be empty.
size_t utf8_sequence_length(std::string_view s);

// True when every byte of `s` belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string* out, uint32_t cp);
