// Decoding an auth request: JSON reading into a generic map, then record filling.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "protocol/auth.hpp"

// JSON reading of the bytes after the marker byte. The top level must be an object or null
// (null reads as an empty map); a number too large for a double fails, wherever it stands.
Error read_auth_json(std::string_view json_text, json::Document* out);

// Record filling from a document that read_auth_json accepted. Returns false when at least one
// member could not be converted; every other member is filled all the same.
bool fill_auth_request(const json::Document& doc, RelayAuthRequest* out);

// True when the record filling could take an entry of this name for `Key`.
bool is_key_name(std::string_view name);

// "map[...]" without any entry that could fill `Key`.
std::string render_auth_map(const json::Document& doc);

// "{CMD ID RoomID Type}", without `Key`.
std::string render_auth_record(const RelayAuthRequest& req);
