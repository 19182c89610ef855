// What may travel as a data datagram, and how standard input is cut into datagrams.
//
// The relay sorts datagrams by their first byte alone: 0xFF marks a control datagram, which it
// answers and never forwards. A payload that begins with 0xFF would vanish without a trace, so
// the client refuses it loudly instead. The relay also reads at most 1500 bytes of a datagram
// and drops the rest, so longer payloads are never sent whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "auth_messages.hpp"

namespace relay_client {

enum class Refusal { kNone, kControlMarker, kTooLong };

// Whether `payload` can travel as one data datagram.
Refusal check_outgoing(std::string_view payload);

// The reason for a refusal, as the end of a sentence that begins "not sent: ".
std::string refusal_reason(Refusal refusal, size_t size);

// Cuts the bytes of standard input into datagrams.
//
// Line mode: one datagram per line, its line end included, so that the receiving side writes
// out exactly the bytes that were read; a line longer than the relay carries goes out in pieces
// of at most `max` bytes. Raw mode: the bytes as they come, in pieces of at most `max`.
// Belongs to the one thread that reads standard input.
class StdinFramer {
 public:
  explicit StdinFramer(bool raw, size_t max = RELAY_DATAGRAM_MAX) : raw_(raw), max_(max) {}

  // Takes the next bytes read; appends every datagram now complete to `out`.
  void feed(std::string_view bytes, std::vector<std::string>* out);
  // End of input: a last line without a line end becomes a datagram of its own.
  void finish(std::vector<std::string>* out);

  // How many lines had to be sent in pieces.
  size_t split_lines() const { return split_lines_; }

 private:
  bool raw_;
  size_t max_;
  std::string pending_;
  bool in_split_line_ = false;  // a piece of the current line has gone out already
  size_t split_lines_ = 0;
};

}  // namespace relay_client
