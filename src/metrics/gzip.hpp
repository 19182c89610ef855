// gzip of a scrape's text (zlib), as Prometheus asks for it: a scrape of 20,000 services is
// 14.6 MB of text and 0.63 MB gzipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// `text` as one gzip member, at zlib's fastest level; none when zlib fails (no memory).
std::optional<std::string> gzip(std::string_view text);

// Whether an Accept-Encoding header's value accepts gzip: a "gzip" (or "x-gzip") coding, in
// any letter case, whose q-value is not 0.
bool accepts_gzip(std::string_view accept_encoding);
