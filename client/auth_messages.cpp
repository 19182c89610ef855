/*
 * Turns an auth request into a control datagram and a received control datagram into a result code
 * with its text. Both directions share one layout, a marker byte with JSON behind it. The reader
 * works from the outside in: marker, JSON syntax, object, members, and fills the caller's struct
 * last. The code it yields can then be put into words for the user. Nothing is kept between calls.
 */
#include "auth_messages.hpp"

#include <cstdio>
#include <optional>

#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "platform/json_write.hpp"

namespace relay_client {

std::string build_auth_request(const AuthRequest& request) {
  // The string starts as one marker byte and the JSON grows behind it. The three texts go through
  // the JSON string writer, so a quote in an ID cannot end its string early; cmd and type are bare
  // numbers.
  std::string out(1, kControlMarker);
  out += "{\"cmd\":" + std::to_string(RELAY_AUTH_REQUEST);
  out += ",\"id\":";
  json::append_string(request.id, &out);
  out += ",\"key\":";
  json::append_string(request.key, &out);
  out += ",\"roomid\":";
  json::append_string(request.room, &out);
  out += ",\"type\":" + std::to_string(request.type) + "}";
  return out;
}

std::string eviction_room(std::string_view id, uint64_t random) {
  // 16 hex digits and the terminating NUL. The zero padding keeps the width fixed: ID alice with
  // random 42 gives evict.alice.000000000000002a.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return "evict." + std::string(id) + "." + hex;
}

Error parse_auth_response(std::string_view datagram, AuthResponse* out) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (datagram.empty() || datagram.front() != kControlMarker) {
    return Error::msg("not a control datagram (the first byte is not 0xFF)");
  }
  json::Document doc;
  if (Error err = json::parse(datagram.substr(1), json::ParseOptions{}, &doc); !err.ok()) {
    return Error::msg("the text after the marker byte is not JSON: " + err.text());
  }
  if (doc.node(json::Document::kRoot).kind != json::Kind::kObject) {
    return Error::msg("the JSON text is a " +
                      std::string(json::kind_name(doc.node(json::Document::kRoot).kind)) +
                      ", not an object");
  }

  // Optionals keep a missing member apart from one that holds 0 or an empty text.
  std::optional<int64_t> cmd;
  std::optional<int64_t> result;
  std::optional<std::string> description;
  const json::Node& root = doc.node(json::Document::kRoot);
  // Steps from member to member of the root object. When a name comes twice, the later value
  // replaces the earlier one.
  for (uint32_t i = json::Document::first_child(json::Document::kRoot); i < root.end;
       i = doc.next_sibling(i)) {
    const json::Node& member = doc.node(i);
    const std::string_view name = doc.name(i);
    if (name == "cmd" || name == "result") {
      std::optional<int64_t> v;
      if (member.kind == json::Kind::kNumber) v = json::integer_literal(doc.text(i));
      if (!v) return Error::msg(quoted(name) + " is not an integer");
      (name == "cmd" ? cmd : result) = v;
    } else if (name == "descript") {
      if (member.kind != json::Kind::kString) return Error::msg("\"descript\" is not a string");
      description = std::string(doc.text(i));
    }
  }
  if (!cmd || *cmd != RELAY_AUTH_RESPONSE) {
    return Error::msg("\"cmd\" is not " + std::to_string(RELAY_AUTH_RESPONSE) +
                      " (an auth response)");
  }
  if (!result) return Error::msg("\"result\" is missing");
  if (!description) return Error::msg("\"descript\" is missing");
  // Reached after all checks, so a failed parse leaves *out as it was.
  out->result = *result;
  out->description = std::move(*description);
  return {};
}

std::string explain_result(int64_t result) {
  switch (result) {
    case RELAY_RESULT_SUCCESS:
      return "admitted to the room";
    case RELAY_RESULT_PARSE_FAILED:
      return "the relay could not read the auth request as JSON; it may have been damaged "
             "on the way, so try again";
    case RELAY_RESULT_KEY_FAILED:
      return "the key does not match the service key; check RELAY_KEY or the file given to "
             "--key-file (letter case and blanks count)";
    case RELAY_RESULT_FULL:
      return "the room already holds two nodes. A node leaves a room only when the service "
             "switches to another room, which drops both nodes; until then a previous run of "
             "this node from another address (a restart, or a NAT that changed its port) keeps "
             "its place. To recover, switch the service to another room and then join this one "
             "again (the other node returns at its next auth request), or restart the relay. "
             "Do not move only this node to another room: the two nodes would then take the "
             "service from each other at every auth request";
    default:
      return "the relay answered with a result code that this client does not know";
  }
}

}  // namespace relay_client
