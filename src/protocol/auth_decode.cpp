#include "protocol/auth_decode.hpp"

#include <cmath>
#include <limits>

#include "platform/json_render.hpp"
#include "platform/name_fold.hpp"

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// The entry of the top-level object that fills the member `name`: the last entry of exactly
// that name (a later duplicate replaces an earlier one), else the last one equal to it without
// regard to case.
uint32_t find_entry(const json::Document& doc, std::string_view name) {
  const json::Node& root = doc.node(json::Document::kRoot);
  if (root.kind != json::Kind::kObject) return kNone;
  uint32_t exact = kNone;
  uint32_t folded = kNone;
  for (uint32_t i = json::Document::first_child(json::Document::kRoot); i < root.end;
       i = doc.next_sibling(i)) {
    const NameMatch m = match_name(doc.name(i), name);
    if (m == NameMatch::kExact) {
      exact = i;
    } else if (m == NameMatch::kAnyCase) {
      folded = i;
    }
  }
  return exact != kNone ? exact : folded;
}

// A number truncated toward zero; a result outside the int64 range gives the smallest int64.
int64_t truncate_to_int64(double value) {
  double t = std::trunc(value);
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(t);
}

// Each returns false on a conversion error, leaving the member as it was (0 or empty). A null
// value, or no entry at all, is no error.
bool fill_int(const json::Document& doc, std::string_view name, int64_t* member) {
  uint32_t i = find_entry(doc, name);
  if (i == kNone) return true;
  const json::Node& node = doc.node(i);
  if (node.kind == json::Kind::kNull) return true;
  if (node.kind != json::Kind::kNumber) return false;
  *member = truncate_to_int64(node.number);
  return true;
}

bool fill_text(const json::Document& doc, std::string_view name, std::string* member) {
  uint32_t i = find_entry(doc, name);
  if (i == kNone) return true;
  const json::Node& node = doc.node(i);
  if (node.kind == json::Kind::kNull) return true;
  if (node.kind != json::Kind::kString) return false;
  member->assign(doc.text(i));
  return true;
}

}  // namespace

Error read_auth_json(std::string_view json_text, json::Document* out) {
  json::ParseOptions options;
  options.reject_infinite_numbers = true;
  if (Error err = json::parse(json_text, options, out); !err.ok()) return err;
  json::Kind kind = out->node(json::Document::kRoot).kind;
  if (kind != json::Kind::kObject && kind != json::Kind::kNull) {
    *out = json::Document();
    return Error::msg("auth request is " + std::string(json::kind_name(kind)) +
                      ", expected object");
  }
  return Error();
}

bool fill_auth_request(const json::Document& doc, RelayAuthRequest* out) {
  // Every member is tried even after an error: one bad member never hides the others.
  bool ok = true;
  ok &= fill_int(doc, "CMD", &out->CMD);
  ok &= fill_text(doc, "ID", &out->ID);
  ok &= fill_text(doc, "Key", &out->Key);
  ok &= fill_text(doc, "RoomID", &out->RoomID);
  ok &= fill_int(doc, "Type", &out->Type);
  return ok;
}

bool is_key_name(std::string_view name) { return match_name(name, "Key") != NameMatch::kNone; }

std::string render_auth_map(const json::Document& doc) {
  if (doc.empty() || doc.node(json::Document::kRoot).kind != json::Kind::kObject) {
    return "map[]";  // the JSON text null reads as an empty map
  }
  std::string out;
  json::render_value(doc, json::Document::kRoot, &out, is_key_name);
  return out;
}

std::string render_auth_record(const RelayAuthRequest& req) {
  std::string out = "{";
  out += std::to_string(req.CMD);
  out.push_back(' ');
  out += req.ID;
  out.push_back(' ');
  out += req.RoomID;
  out.push_back(' ');
  out += std::to_string(req.Type);
  out.push_back('}');
  return out;
}
