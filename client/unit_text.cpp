/*
 * Formats sizes and configured durations with integer arithmetic, and round-trip times through a
 * double.
 */
#include "unit_text.hpp"

#include <cstdio>

namespace relay_client {

std::string seconds_number(std::chrono::milliseconds ms) {
  std::string s = std::to_string(ms.count() / 1000);
  if (const auto frac = ms.count() % 1000; frac != 0) {
    // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", trimmed to "05", so "0.05".
    std::string digits = std::to_string(frac + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    s += "." + digits;
  }
  return s;
}

std::string seconds_text(std::chrono::milliseconds ms) { return seconds_number(ms) + " s"; }

std::string millis_text(std::chrono::nanoseconds rtt) {
  const double ms = static_cast<double>(rtt.count()) / 1e6;
  char buf[32];
  // The precision is chosen before rounding, so 9.996 ms prints as "10.00 ms".
  std::snprintf(buf, sizeof buf, ms < 10 ? "%.2f ms" : ms < 100 ? "%.1f ms" : "%.0f ms", ms);
  return buf;
}

std::string kib_text(int64_t bytes) { return std::to_string(bytes >> 10) + " KiB"; }

std::string mib_text(int64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace relay_client
