#include "outgoing.hpp"

namespace relay_client {

Refusal check_outgoing(std::string_view payload) {
  if (!payload.empty() && payload.front() == kControlMarker) return Refusal::kControlMarker;
  if (payload.size() > RELAY_DATAGRAM_MAX) return Refusal::kTooLong;
  return Refusal::kNone;
}

std::string refusal_reason(Refusal refusal, size_t size) {
  const std::string what = "a datagram of " + std::to_string(size) + " bytes ";
  switch (refusal) {
    case Refusal::kControlMarker:
      return what +
             "begins with the byte 0xFF, which the relay takes for a control datagram and "
             "never forwards";
    case Refusal::kTooLong:
      return what + "is longer than the " + std::to_string(RELAY_DATAGRAM_MAX) +
             " bytes the relay carries, and would arrive cut";
    case Refusal::kNone:
      break;
  }
  return what + "is fine";
}

void StdinFramer::feed(std::string_view bytes, std::vector<std::string>* out) {
  if (raw_) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), max_);
      out->emplace_back(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    return;
  }
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(start);
    const size_t nl = rest.find('\n');
    if (nl != std::string_view::npos && nl < max_) {
      out->emplace_back(rest.substr(0, nl + 1));
      start += nl + 1;
      in_split_line_ = false;
    } else if (rest.size() > max_) {
      // A full piece, and the line goes on behind it. Exactly `max` bytes without a line end
      // wait for the next read, so that a last line of that length is sent whole, not counted
      // as split.
      out->emplace_back(rest.substr(0, max_));
      start += max_;
      if (!in_split_line_) ++split_lines_;
      in_split_line_ = true;
    } else {
      break;
    }
  }
  pending_.erase(0, start);
}

void StdinFramer::finish(std::vector<std::string>* out) {
  if (!pending_.empty()) out->push_back(std::move(pending_));
  pending_.clear();
  in_split_line_ = false;
}

}  // namespace relay_client
