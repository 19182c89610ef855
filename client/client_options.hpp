// The command line of relay-client: what it accepts, its defaults, and the --help text.
//
// Parsing is pure (no I/O, no environment), so that every option and every way of getting one
// wrong can be checked from a table. The key is deliberately not an option: a command line is
// readable by every user of the machine (ps, /proc/PID/cmdline), so the key comes from the
// environment or a file (key_source.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/node_addr.hpp"
#include "protocol/auth.hpp"

namespace relay_client {

enum class Mode { kNone, kStdio, kBridge, kProbe };

// --rate: how fast --stdio sends; 0 per second: as fast as input comes.
struct Rate {
  double per_second = 0;
  bool bytes = false;  // bytes per second; otherwise datagrams per second
};

struct ClientOptions {
  // --server, 127.0.0.1:9000 unless given.
  NodeAddr server = NodeAddr::from_host(0x7F000001, 9000);
  bool help = false;                           // --help: print usage_text() and stop
  bool version = false;                        // --version: print the version and stop
  std::string id;                              // --id (required)
  std::string room;                            // --room (required)
  int64_t type = RELAY_PRODUCT;                // --type
  std::string key_file;                        // --key-file; empty: RELAY_KEY
  Mode mode = Mode::kNone;                     // --stdio, --bridge or --probe
  bool raw = false;                            // --raw (with --stdio)
  Rate rate;                                   // --rate (with --stdio)
  uint16_t bridge_port = 0;                    // --bridge PORT; 0 lets the system choose
  std::optional<NodeAddr> deliver;             // --deliver; none: the last sender
  std::chrono::milliseconds keepalive{2000};   // --keepalive: zero-length datagrams; 0 disables
  std::chrono::milliseconds reauth{120000};    // --reauth: the auth request again; 0 disables
  std::chrono::milliseconds timeout{1000};     // --timeout, per auth attempt
  int retries = 5;                             // --retries: re-sends after the first
};

// Parses the arguments that follow the program name. Options take their value either as the
// next argument or after "=" (--id=alice). On failure the error names the option, what was
// wrong and what would be right; `out` is then unspecified.
Error parse_options(const std::vector<std::string_view>& args, ClientOptions* out);

// Reads "a.b.c.d:port": four decimal numbers 0..255 and a port 1..65535. No host name is looked
// up, so the client never waits on a resolver and always sends where it was told.
Error parse_server_address(std::string_view text, NodeAddr* out);
// The same for another option, whose name the error then gives.
Error parse_address(std::string_view option, std::string_view text, NodeAddr* out);

// Reads a count of seconds, "20" or "0.5" (at most three decimals), into milliseconds.
Error parse_seconds(std::string_view option, std::string_view text, std::chrono::milliseconds max,
                    std::chrono::milliseconds* out);

// Reads "2000" (datagrams a second), or a byte rate with a unit: "500B", "64k" or "64kB"
// (thousands of bytes), "1M" or "1MB" (millions of bytes); "0" sends unpaced.
Error parse_rate(std::string_view text, Rate* out);

// The --help text, every option with its default, built from the option table.
std::string usage_text();

}  // namespace relay_client
