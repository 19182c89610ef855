// Writing JSON strings: the one string writer, for the relay's auth responses and the client's
// auth requests.
#pragma once

#include <string>
#include <string_view>

namespace json {

// Appends `text` as a JSON string literal, quotes included, safe to embed anywhere: quotation
// mark and backslash escaped; line feed, carriage return and tab as \n, \r, \t; every other byte
// below 0x20 and each of <, > and & as \u00XX (lower-case hex); U+2028 and U+2029 as \u2028 and
// \u2029; each byte that is not part of a well-formed UTF-8 sequence as \ufffd; everything else
// unchanged.
void append_string(std::string_view text, std::string* out);

}  // namespace json
