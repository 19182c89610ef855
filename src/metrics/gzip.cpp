/*
 * Packs a text in one zlib call, and walks a comma-separated list of codings to decide whether a
 * client takes the result; the two functions share no state.
 */
#include "metrics/gzip.hpp"

#include <zlib.h>

#include "platform/ascii.hpp"

std::optional<std::string> gzip(std::string_view text) {
  z_stream z{};
  // 15 window bits, plus 16 for a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  // The bound depends on the header and trailer chosen at init, so it is asked for afterwards;
  // with that much room one Z_FINISH call can end the stream.
  out.resize(deflateBound(&z, static_cast<uLong>(text.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  const size_t size = z.total_out;
  // Before the check, so that a failed run frees zlib's state too.
  deflateEnd(&z);
  if (done != Z_STREAM_END) return std::nullopt;
  out.resize(size);
  return out;
}

bool accepts_gzip(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    // Without the npos case, npos + 1 wraps to 0 and the last item would repeat forever.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    const auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    coding = trim(coding);
    std::string lower;
    for (char c : coding) lower.push_back(ascii_lower(c));
    // In "br, gzip;q=0.5" the first item is skipped and the second accepts; "*" is skipped too.
    if (lower != "gzip" && lower != "x-gzip") continue;
    params = trim(params);
    // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts.
    if (params.size() >= 3 && ascii_lower(params[0]) == 'q' && params[1] == '=' &&
        params.substr(2).find_first_not_of("0.") == std::string_view::npos) {
      // The first gzip item decides: "gzip;q=0, x-gzip" is refused.
      return false;
    }
    return true;
  }
  return false;
}
