#include "client_options.hpp"

#include <optional>
#include <span>

#include "auth_messages.hpp"
#include "client_options_testing.hpp"
#include "link_timers.hpp"
#include "platform/ascii.hpp"
#include "platform/command_line.hpp"
#include "session_messages.hpp"
#include "unit_text.hpp"

namespace relay_client {

namespace {

// allow_zero picks both the parser and the wording of the error, so the message offers 0 just
// where it is accepted. --bridge passes true: its 0 is stored as it is and leaves the choice of
// port to the system at bind time.
Error parse_port(std::string_view option, std::string_view text, bool allow_zero, uint16_t* out) {
  const std::optional<uint16_t> v = allow_zero ? parse_port_number(text) : parse_fixed_port(text);
  if (!v) {
    return Error::msg(std::string(option) + ": " + quoted(text) + " is not a UDP port; give " +
                      (allow_zero ? "0 to let the system choose, or " : "") +
                      "a number from 1 to 65535");
  }
  *out = *v;
  return {};
}

Error parse_type(std::string_view text, int64_t* out) {
  // The comparison is exact: neither "01" nor "Producer" is taken.
  if (text == "1" || text == "producer") {
    *out = RELAY_PRODUCT;
  } else if (text == "2" || text == "consumer") {
    *out = RELAY_CONSUME;
  } else {
    return Error::msg("--type: " + quoted(text) +
                      " is not a node type; give 1 (or producer) or 2 (or consumer)");
  }
  return {};
}

Error parse_text(std::string_view option, std::string_view text, std::string* out) {
  // Checked here because the JSON writer would put U+FFFD in place of a bad byte, and the relay
  // would then see another ID or room than the one typed.
  if (!is_valid_utf8(text)) {
    return Error::msg(std::string(option) +
                      ": the value is not valid UTF-8 text; the relay reads it as JSON text, "
                      "so give it in a UTF-8 locale");
  }
  *out = std::string(text);
  return {};
}

// What every option expects, for the lookup below.
enum class Opt {
  // Each tag joins a row of kOptionRows to a case in apply_option(). A new option needs all three,
  // and a case in default_text() too if its help shows a default.
  kHelp,
  kVersion,
  kProbe,
  kServer,
  kId,
  kRoom,
  kType,
  kKeyFile,
  kStdio,
  kRaw,
  kRate,
  kBridge,
  kDeliver,
  kKeepalive,
  kReauth,
  kTimeout,
  kRetries,
};

// The option table: how each option is read, and how --help shows it. --help is built from
// this table alone, so an option cannot be accepted without being shown, or shown without
// being accepted.
enum class Section { kJoining, kCarrying, kChecking, kGeneral };

// The views point at string literals, so rows, and views copied from them, stay valid for the
// whole run.
struct OptionRow {
  std::string_view name;
  std::string_view alias;  // a second spelling, or empty
  Opt opt;
  // This is more than help text: next_option() fetches a value exactly when it is not empty.
  // Clearing it turns the option into a flag.
  std::string_view value;  // what follows the option ("IP:PORT"), empty for a flag
  Section section;
  // The help text, wrapped; "{default}" stands for the default as ClientOptions has it.
  std::string_view help;
};

constexpr OptionRow kOptionRows[] = {
    {"--server", "", Opt::kServer, "IP:PORT", Section::kJoining,
     "the service's IPv4 address and UDP port (default {default});\n"
     "no host name is looked up"},
    {"--id", "", Opt::kId, "ID", Section::kJoining,
     "this node's ID (required); joining again with the same ID, from a new\n"
     "address, takes the old place in the room while the room is not full"},
    {"--room", "", Opt::kRoom, "ROOM", Section::kJoining,
     "the room to join (required); both nodes give the same room. A room\n"
     "other than the service's current one empties it and takes it over"},
    {"--type", "", Opt::kType, "TYPE", Section::kJoining, "1 or producer (default), 2 or consumer"},
    {"--key-file", "", Opt::kKeyFile, "PATH", Section::kJoining,
     "read the service key from PATH (one trailing line end is dropped);\n"
     "without it the key is taken from the environment variable RELAY_KEY.\n"
     "The key is never accepted on the command line and never printed; an\n"
     "empty key, from either, is refused"},
    {"--timeout", "", Opt::kTimeout, "SECONDS", Section::kJoining,
     "how long to wait for the answer to each auth request (default {default})"},
    {"--retries", "", Opt::kRetries, "N", Section::kJoining,
     "how often to send the auth request again when no answer comes\n"
     "(default {default}); a lost datagram is normal on UDP"},
    {"--keepalive", "", Opt::kKeepalive, "SECONDS", Section::kJoining,
     "once admitted, send a zero-length datagram when nothing else has gone\n"
     "to the relay for this long (default {default}; 0 disables): it keeps NAT\n"
     "mappings open and is the other node's heartbeat (see below)"},
    {"--reauth", "", Opt::kReauth, "SECONDS", Section::kJoining,
     "once admitted, send the auth request again at this interval (default\n"
     "{default}; 0 disables every one after the first), and early as below"},
    {"--stdio", "", Opt::kStdio, "", Section::kCarrying,
     "each line of standard input, line end included, goes to the other node\n"
     "as one datagram; each datagram received is written to standard output\n"
     "unchanged. The client stops at the end of standard input"},
    {"--raw", "", Opt::kRaw, "", Section::kCarrying,
     "with --stdio: send standard input in chunks as it is read, not by line"},
    {"--rate", "", Opt::kRate, "RATE", Section::kCarrying,
     "with --stdio: pace the datagrams, at most RATE datagrams a second\n"
     "(2000), or bytes a second with a unit (500B, 64k, 1M; k and M are\n"
     "thousands and millions); 0, the default, sends as fast as input comes.\n"
     "UDP through a relay is no reliable byte stream: a datagram that meets a\n"
     "full buffer anywhere on the way is lost, and pacing below what the path\n"
     "carries makes that rare, never impossible"},
    {"--bridge", "", Opt::kBridge, "PORT", Section::kCarrying,
     "bind 127.0.0.1:PORT (0: a free port, printed at start); its datagrams go\n"
     "to the other node, and the other node's datagrams go to the address that\n"
     "last sent to PORT, so an existing UDP program can use the relay unchanged.\n"
     "Runs until interrupted. Only 127.0.0.1 is bound, not ::1: a program\n"
     "told \"localhost\" must resolve it to 127.0.0.1"},
    {"--deliver", "", Opt::kDeliver, "IP:PORT", Section::kCarrying,
     "with --bridge: deliver the other node's datagrams to this loopback\n"
     "address always, instead of to the last sender. For programs that may\n"
     "only receive or answer (a WireGuard peer: they do not always send\n"
     "first), and against stray datagrams to PORT, which would otherwise\n"
     "redirect the traffic. Never 127.0.0.1:PORT itself, which would loop"},
    {"--probe", "", Opt::kProbe, "", Section::kChecking,
     "send the marker byte 0xFF alone and wait for the relay's answer (result\n"
     "code 1, which admits no one and changes no room); print \"relay IP:PORT\n"
     "answered in N ms\" and exit 0, or exit 4 when no answer comes. Needs no\n"
     "key. Never probe with a real auth request: one with the right key and a\n"
     "room takes the service over from the nodes in it"},
    {"--help", "-h", Opt::kHelp, "", Section::kGeneral, "show this text"},
    {"--version", "", Opt::kVersion, "", Section::kGeneral, "show the version"},
};

}  // namespace

// Fixes the option name that error messages show; the reading itself is the same as for any other
// address option.
Error parse_server_address(std::string_view text, NodeAddr* out) {
  return parse_address("--server", text, out);
}

Error parse_address(std::string_view option, std::string_view text, NodeAddr* out) {
  const Error bad = Error::msg(
      std::string(option) + ": " + quoted(text) +
      " is not an IPv4 address and port such as 127.0.0.1:9000 (host names are not looked up)");
  // Splits at the last colon, so everything before it must read as a dotted IPv4 address. Text
  // without a colon has no port and fails at once.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  // The server's reading of dotted text: 0127.0.0.1 is 127.0.0.1 here as in a configuration.
  const std::optional<uint32_t> ip_be = parse_dotted_ipv4(text.substr(0, colon));
  if (!ip_be) return bad;

  // The port is read in host order and turned with htons() when stored, because NodeAddr holds
  // address and port in network byte order. The address from parse_dotted_ipv4() is already in
  // that order.
  const std::optional<uint16_t> port = parse_fixed_port(text.substr(colon + 1));
  if (!port) {
    return Error::msg(std::string(option) + ": " + quoted(text) +
                      " has no valid port after the colon; give a number from 1 to 65535");
  }
  *out = NodeAddr{*ip_be, htons(*port)};
  return {};
}

// Reads leading digits and then a unit. "64kB" splits into 64 and "kB" and gives 64000 bytes a
// second; plain "2000" has no unit and gives 2000 datagrams a second. "1.5M" is refused, because
// the digits stop at the point and ".5M" is no unit.
Error parse_rate(std::string_view text, Rate* out) {
  const Error bad = Error::msg(
      "--rate: " + quoted(text) +
      " is not a rate; give datagrams a second (2000), or bytes a second with a unit: 500B, "
      "64k or 64kB (thousands), 1M or 1MB (millions)");
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // The limit of 1000000000 keeps the product exact: even with M it is 1e15, which a double holds
  // without rounding.
  const std::optional<uint64_t> number = read_decimal(text.substr(0, digits), 1000000000);
  if (!number) return bad;
  const std::string_view unit = text.substr(digits);
  Rate r;
  r.per_second = static_cast<double>(*number);
  if (!unit.empty()) {
    // Any unit switches the meaning from datagrams to bytes, so "500B" and "500" are different
    // rates.
    r.bytes = true;
    // k is taken in either case, but M in upper case only, so "1m" is refused and not read as a
    // million.
    if (unit == "k" || unit == "kB" || unit == "K" || unit == "KB") {
      r.per_second *= 1e3;
    } else if (unit == "M" || unit == "MB") {
      r.per_second *= 1e6;
    } else if (unit != "B") {
      return bad;
    }
  }
  *out = r;
  return {};
}

// Works in whole milliseconds, without floating point, so that decimals are exact: "1.25" is 1 x
// 1000 + 2 x 100 + 5 x 10 = 1250 ms. Zero is accepted here; a caller to whom it makes no sense
// must refuse it itself.
Error parse_seconds(std::string_view option, std::string_view text, std::chrono::milliseconds max,
                    std::chrono::milliseconds* out) {
  const Error bad = Error::msg(std::string(option) + ": " + quoted(text) +
                               " is not a number of seconds such as 20 or 0.5");
  const size_t dot = text.find('.');
  // Without a dot, substr() gets npos as its length and whole is the entire text.
  const std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Three decimals are the limit because scale runs 100, 10, 1 and a fourth digit would be
  // multiplied by 0. read_decimal() also vets the characters that the loop below turns into digits
  // by subtracting '0'.
  if (dot != std::string_view::npos && (frac.size() > 3 || !read_decimal(frac, 999))) {
    return bad;
  }
  // The cap lies far above the longest limit passed in, 86400 seconds, so a value such as 90000
  // still reaches the message that names the limit. It also keeps the multiplication by 1000 far
  // from overflow.
  const std::optional<uint64_t> secs = read_decimal(whole, 1000000);
  if (!secs) return bad;
  uint64_t millis = *secs * 1000;
  uint64_t scale = 100;
  for (const char c : frac) {
    millis += static_cast<uint64_t>(c - '0') * scale;
    scale /= 10;
  }
  // Compared in milliseconds, so with a limit of 24 hours 86400 passes and 86400.001 does not.
  if (millis > static_cast<uint64_t>(max.count())) {
    return Error::msg(std::string(option) + ": " + quoted(text) + " is more than the " +
                      std::to_string(max.count() / 1000) + " seconds allowed");
  }
  *out = std::chrono::milliseconds(millis);
  return {};
}

namespace {

// Which options were given, for the checks that look at the whole command line.
struct Given {
  // These flags record that an option was present where its value cannot tell. "--rate 0" asks for
  // the same pace as no --rate at all, yet it still counts as given and is refused beside
  // --bridge. Raw, deliver and key_file are not here, as check_whole() reads them from the
  // options.
  bool probe = false;
  bool rate = false;
  bool id = false;
  bool room = false;
  bool stdio = false;
  bool bridge = false;
};

// The fault of an item that is no option's value; none for an option to apply.
Error fault_of(const CommandLineItem& item) {
  switch (item.kind) {
    case CommandLineItem::kOption:
      return {};
    case CommandLineItem::kOperand:
      return Error::msg("unexpected argument " + quoted(item.name) +
                        "; every value belongs to an option, such as --id " +
                        std::string(item.name));
    case CommandLineItem::kUnknown:
      if (item.name == "--key") {
        return Error::msg(
            "--key is not accepted: a key on the command line can be read by every user of "
            "this machine; put it in the environment variable RELAY_KEY or in a file named by "
            "--key-file PATH");
      }
      return Error::msg("unknown option " + std::string(item.name));
    case CommandLineItem::kMissingValue:
      return Error::msg(std::string(item.name) + " needs a value");
    case CommandLineItem::kUnwantedValue:
      return Error::msg(std::string(item.name) + " takes no value");
  }
  return {};
}

Error parse_retries(std::string_view value, int* out) {
  // The upper bound of 100 also makes the cast to int below lossless.
  const std::optional<uint64_t> n = read_decimal(value, 100);
  if (!n) return Error::msg("--retries: " + quoted(value) + " is not a count from 0 to 100");
  *out = static_cast<int>(*n);
  return {};
}

// Stores one option and checks its value alone. An option given twice is applied twice, so the
// later value stands. Conflicts between options are left to check_whole(), which sees the complete
// line.
Error apply_option(Opt opt, std::string_view value, ClientOptions* o, Given* given) {
  switch (opt) {
    case Opt::kHelp:
      o->help = true;
      return {};
    case Opt::kVersion:
      o->version = true;
      return {};
    case Opt::kProbe:
      // The mode is not set yet: check_whole() first has to rule out the options that clash with a
      // probe.
      given->probe = true;
      return {};
    case Opt::kServer:
      return parse_server_address(value, &o->server);
    case Opt::kId:
      given->id = true;
      return parse_text("--id", value, &o->id);
    case Opt::kRoom:
      given->room = true;
      return parse_text("--room", value, &o->room);
    case Opt::kType:
      return parse_type(value, &o->type);
    case Opt::kKeyFile:
      o->key_file = std::string(value);
      // An empty path has to be refused, since an empty key_file means elsewhere that the option
      // was not given. Storing it before the test does no harm: on an error parse_options() drops
      // the whole struct.
      if (value.empty()) return Error::msg("--key-file needs a path");
      return {};
    case Opt::kStdio:
      given->stdio = true;
      return {};
    case Opt::kRaw:
      o->raw = true;
      return {};
    case Opt::kRate:
      given->rate = true;
      return parse_rate(value, &o->rate);
    case Opt::kBridge:
      given->bridge = true;
      return parse_port("--bridge", value, true, &o->bridge_port);
    case Opt::kDeliver: {
      // Parsed into a local first, so that o->deliver, whose presence means that the option was
      // given, is set after the loopback check and not before.
      NodeAddr to;
      if (Error err = parse_address("--deliver", value, &to); !err.ok()) return err;
      if (!is_loopback(to.ip_be)) {
        return Error::msg("--deliver: " + quoted(value) +
                          " is not on this machine; the bridge port is bound to 127.0.0.1, so "
                          "it delivers to a loopback address (127.0.0.0/8) only");
      }
      o->deliver = to;
      return {};
    }
    case Opt::kKeepalive:
      // Zero passes here on purpose, as it switches the keepalive off; the same holds for
      // --reauth.
      return parse_seconds("--keepalive", value, std::chrono::hours(24), &o->keepalive);
    case Opt::kReauth:
      return parse_seconds("--reauth", value, std::chrono::hours(24), &o->reauth);
    case Opt::kTimeout:
      if (Error err = parse_seconds("--timeout", value, std::chrono::minutes(10), &o->timeout);
          !err.ok()) {
        return err;
      }
      // Looks at the parsed duration and not at the text, so "0", "0.0" and "0.000" are all
      // caught.
      if (o->timeout.count() == 0) {
        return Error::msg("--timeout: the wait for an answer must be longer than 0 seconds");
      }
      return {};
    case Opt::kRetries:
      return parse_retries(value, &o->retries);
  }
  // Each case above returns. The switch has no default, so a compiler that warns about unhandled
  // enum values can point at a forgotten option.
  return {};
}

// The rules that join options: one mode, and what each mode needs.
Error check_whole(const Given& given, ClientOptions* o) {
  if (given.probe) {
    if (given.stdio || given.bridge || o->raw || given.rate) {
      return Error::msg("--probe only asks whether the relay answers; it carries no data, so "
                        "leave out --stdio, --bridge, --raw and --rate");
    }
    if (o->deliver) return Error::msg("--deliver applies to --bridge only");
    if (given.id || given.room || !o->key_file.empty()) {
      return Error::msg(
          "--probe needs no --id, --room or key: it sends the marker byte alone, which changes "
          "nothing at the relay (an auth request with the key would take the service over)");
    }
    o->mode = Mode::kProbe;
    return {};
  }
  if (given.stdio && given.bridge) {
    return Error::msg("--stdio and --bridge exclude each other; choose one way to carry data");
  }
  if (!given.stdio && !given.bridge) {
    return Error::msg(
        "no mode given; add --stdio (standard input and output) or --bridge PORT (a local "
        "UDP port)");
  }
  o->mode = given.stdio ? Mode::kStdio : Mode::kBridge;
  if (o->raw && o->mode != Mode::kStdio) {
    return Error::msg("--raw applies to --stdio only; a bridge always carries whole datagrams");
  }
  if (given.rate && o->mode != Mode::kStdio) {
    return Error::msg("--rate applies to --stdio only; a bridge sends as fast as its program "
                      "does, so pace the program");
  }
  if (o->deliver && o->mode != Mode::kBridge) {
    return Error::msg("--deliver applies to --bridge only; --stdio writes to standard output");
  }
  if (o->deliver && o->bridge_port != 0 &&
      *o->deliver == NodeAddr::from_host(0x7F000001, o->bridge_port)) {
    return Error::msg(wording::delivers_to_bridge(*o->deliver));
  }
  if (!given.id) {
    return Error::msg(
        "--id is missing; give this node a name, such as --id alice. A node that joins again "
        "with the same ID takes its old place in the room");
  }
  if (!given.room) {
    return Error::msg("--room is missing; both nodes give the same room, such as --room demo");
  }
  return {};
}

}  // namespace

Error parse_options(const std::vector<std::string_view>& args, ClientOptions* out) {
  ClientOptions o;
  Given given;
  const std::vector<CommandLineItem> items = read_command_line(
      args, std::span<const OptionRow>(kOptionRows),
      [](const OptionRow& row) { return !row.value.empty(); });
  for (const CommandLineItem& item : items) {
    if (Error err = fault_of(item); !err.ok()) return err;
    if (Error err = apply_option(kOptionRows[item.row].opt, item.value, &o, &given); !err.ok()) {
      return err;
    }
  }
  if (!o.help && !o.version) {
    if (Error err = check_whole(given, &o); !err.ok()) return err;
  }
  *out = std::move(o);
  return {};
}

namespace {

// A raw string, printed with its line breaks as they stand. The text starts right behind the
// parenthesis, which avoids an empty first line.
constexpr std::string_view kUsageHead =
    R"(Usage: relay-client --id ID --room ROOM (--stdio [--raw] | --bridge PORT) [OPTIONS]
       relay-client --probe [--server IP:PORT] [--timeout SECONDS] [--retries N]
       relay-client --help | --version

Joins a relay-server service as a node and carries datagrams to and from the other node of
the room. The service admits two nodes per room; each data datagram of one reaches the other.
)";

// The sizes in this prose belong together: 1472 bytes plus 8 for UDP and 20 for IPv4 fill a
// 1500-byte packet, and a tunnel MTU of 1440 plus the 32 bytes WireGuard adds to a data packet is
// 1472 again.
constexpr std::string_view kAfterCarrying =
    R"(A datagram reaches the other node only while both nodes are in the room. At most 1500 bytes
travel in one datagram: longer lines are sent in pieces, longer bridge datagrams are refused.
Above 1472 bytes a datagram leaves as two IP fragments on a 1500-byte path; a WireGuard
tunnel through a bridge needs MTU 1440 or less.
A datagram whose first byte is 0xFF cannot travel as data (the relay takes it for a control
datagram): it is refused with a message on standard error and counted.

Recovery: when this node's address changes while its room is full (a NAT changed its port),
the relay keeps the old address in the room and refuses the next auth request with result
code 3. A node that was admitted earlier in this run then empties the room by switching the
service to its eviction room, "evict.ID.RANDOM" (RANDOM: 16 hex digits drawn at start from
the system's random source, so that no real room can have that name), and joins ROOM again;
the other node returns at its next auth request. A node never admitted in this run exits
instead: the full room may belong to others.
)";

// The exit statuses are typed by hand here, unlike the option list, so a change to a status in the
// code needs the same change in this text.
constexpr std::string_view kAfterChecking =
    R"(Messages that can repeat for every datagram (refusals, failed sends, drops) are said at most
once a second per kind, summed up; the totals stand in the last line.

Messages go to standard error; with --stdio, standard output carries the data alone.

Exit status: 0 after the end of standard input or an interrupt; 1 when the client cannot run
(socket, file or output errors); 2 for a usage error; 3 when the relay refuses the node;
4 when the relay does not answer (--probe: no answer, or nothing listens at the port).
)";

// Wraps the options of one section: usage_text() prints before, then the matching rows, then
// after.
struct SectionText {
  Section section;
  std::string_view before;  // a heading, or empty
  std::string_view after;   // prose after the section's options, or empty
};

constexpr SectionText kSections[] = {
    {Section::kJoining, "Joining:\n", kRules},
    {Section::kCarrying, "Carrying data (choose one):\n", kAfterCarrying},
    {Section::kChecking, "Checking a relay:\n", kAfterChecking},
    {Section::kGeneral, "", ""},
};

// The default of an option as --help shows it: taken from ClientOptions, so that the text
// follows the code.
std::string default_text(Opt opt) {
  // A fresh ClientOptions holds the defaults that a run without the option gets, so changing one
  // there changes the help as well.
  const ClientOptions d;
  switch (opt) {
    case Opt::kServer: return d.server.text();
    case Opt::kTimeout: return seconds_number(d.timeout);
    case Opt::kRetries: return std::to_string(d.retries);
    case Opt::kKeepalive: return seconds_number(d.keepalive);
    case Opt::kReauth: return seconds_number(d.reauth);
    // Reached by no row as the table stands: option_help() asks for a default when it finds
    // "{default}", and the rows that contain it have their case above.
    default: return "";
  }
}

// "  --server IP:PORT    the service's ..." with the help's further lines under its first.
std::string option_help(const OptionRow& row) {
  constexpr size_t kColumn = 20;
  std::string head = row.alias.empty() ? std::string(row.name)
                                       : std::string(row.alias) + ", " + std::string(row.name);
  if (!row.value.empty()) head += " " + std::string(row.value);
  // Pads to 19 characters. With two spaces before and one after, the help text starts at offset
  // 22, which is also the indent of its further lines. "--keepalive SECONDS" fills the 19 exactly;
  // max() keeps a longer head from being cut.
  head.resize(std::max(kColumn - 1, head.size()), ' ');
  std::string help(row.help);
  constexpr std::string_view kMark = "{default}";
  if (const size_t at = help.find(kMark); at != std::string::npos) {
    help.replace(at, kMark.size(), default_text(row.opt));
  }
  std::string out = "  " + head + " ";
  for (size_t from = 0; from < help.size();) {
    // find() gives npos on the last line, and min() turns that into the end of the text. from then
    // becomes size + 1, which ends the loop.
    const size_t nl = std::min(help.find('\n', from), help.size());
    // The first line follows the option itself and needs no indent.
    if (from > 0) out += std::string(kColumn + 2, ' ');
    out += help.substr(from, nl - from) + "\n";
    from = nl + 1;
  }
  return out;
}

}  // namespace

// Lists each name with its alias, if any, directly behind it, in table order, so the end reads
// --help, -h, --version. The views refer to the static table and outlive the call.
std::vector<std::string_view> option_names() {
  std::vector<std::string_view> names;
  for (const OptionRow& row : kOptionRows) {
    names.push_back(row.name);
    if (!row.alias.empty()) names.push_back(row.alias);
  }
  return names;
}

std::string usage_text() {
  std::string text(kUsageHead);
  for (const SectionText& section : kSections) {
    text += "\n";
    text += section.before;
    // Goes through the whole table for each section, so rows need not stand grouped by section.
    // The cost does not matter for a text printed once.
    for (const OptionRow& row : kOptionRows) {
      if (row.section == section.section) text += option_help(row);
    }
    // The blank line is added together with the prose, so a section without any does not end in a
    // double gap.
    if (!section.after.empty()) {
      text += "\n";
      text += section.after;
    }
  }
  return text;
}

}  // namespace relay_client
