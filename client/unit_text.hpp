// How the client's messages and --help spell a duration or a size: one spelling each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace relay_client {

// "20", "0.5", "1.25": whole milliseconds as seconds, without trailing zeros (--help's defaults).
std::string seconds_number(std::chrono::milliseconds ms);

// The same with its unit: "20 s", "0.5 s".
std::string seconds_text(std::chrono::milliseconds ms);

// "0.21 ms", "12.5 ms", "1034 ms": a round-trip time for people, three figures at most where
// they mean something.
std::string millis_text(std::chrono::nanoseconds rtt);

// "208 KiB", "4 MiB": a buffer size, rounded down to the unit.
std::string kib_text(int64_t bytes);
std::string mib_text(int64_t bytes);

}  // namespace relay_client
