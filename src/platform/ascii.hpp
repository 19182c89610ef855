// Small rules for ASCII text, each kept here once: lower-casing a letter, reading a decimal
// number, and showing bytes from outside (a peer, a file, a command line) in a message or a log
// line without letting them end or garble it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// 'A'..'Z' to 'a'..'z'; every other byte as it is.
char ascii_lower(char c);

// A decimal number without sign: one or more digits, nothing else (leading zeros allowed).
// None when `text` is not one or its value exceeds `max`.
std::optional<uint64_t> read_decimal(std::string_view text, uint64_t max);

// Appends `bytes` as they may be shown: printable ASCII as it is, a backslash or `quote` (the
// quote mark the caller puts around the text, if any) after a backslash, and every other byte
// as \xhh (lower-case hex). What comes out is printable ASCII only.
void append_shown(std::string_view bytes, char quote, std::string* out);

// Appends `text` as a log line or message may carry it without a terminal acting on it: line
// feed and carriage return as the two characters \n and \r, every other byte below 0x20 but
// TAB, and DEL (0x7F), as \xhh (lower-case hex); TAB and every other byte (UTF-8 included) as
// it is. Nothing appended can end the line, move the cursor or ring the bell; unlike
// append_shown, a backslash is not doubled, so a text that holds "\n" itself reads the same.
void append_line_safe(std::string_view text, std::string* out);

// `text` shown so in double quotes, for quoting a value that a person or a peer gave in a
// message: nothing in it can move a terminal's cursor, end a line or close the quotes early.
std::string quoted(std::string_view text);
