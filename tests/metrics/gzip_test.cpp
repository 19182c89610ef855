// gzip of a scrape: what zlib reads back is the text, and which Accept-Encoding values ask for it.
#include "metrics/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

std::string gunzip(const std::string& packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<inflateInit2 failed>";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

TEST(Gzip, ZlibReadsBackTheTextWhateverItHolds) {
  std::string series;
  for (int i = 0; i < 5000; ++i) series += "relay_nodes{ip=\"127.0.0.1\",port=\"" + std::to_string(i) + "\"} 0\n";
  for (const std::string& text : {std::string(), std::string("up 1\n"), series}) {
    const std::optional<std::string> packed = gzip(text);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(packed->substr(0, 2), "\x1f\x8b");  // a gzip member
    EXPECT_EQ(gunzip(*packed), text);
  }
  EXPECT_LT(gzip(series)->size() * 10, series.size()) << "a scrape's text compresses well";
}

TEST(Gzip, AcceptEncodingValues) {
  struct Case {
    const char* value;
    bool gzip;
  } const cases[] = {
      {"gzip", true},
      {"gzip, deflate", true},
      {"deflate, GZip;q=0.5", true},
      {"x-gzip", true},
      {"identity", false},
      {"", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, identity", false},
      {"gzipx, br", false},
      {"*", false},  // a wildcard is not taken as gzip: plain text is always acceptable
  };
  for (const Case& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.gzip) << c.value;
}

}  // namespace
