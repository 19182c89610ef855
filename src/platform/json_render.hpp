// Rendering decoded JSON values as the log shows them.
//
// An object renders as a map: "map[", its entries in ascending byte order of their names, each
// as name:value with one blank between entries, then "]"; a name that occurs more than once
// shows its last value only. Texts are their bytes without quotes; numbers are the shortest
// decimal form that reads back as the same double, in exponent form (1e+06, 1.5e-05) when the
// decimal exponent is 6 or more or below -4; true, false; null as <nil>; arrays as "[a b]".
// Rendering does not recurse on the C++ stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace json {

// Appends the rendering of node `i` of `doc` to `out`. When `i` is an object, its own entries
// whose name satisfies `skip_top_level_name` are left out (nested objects are rendered whole).
void render_value(const Document& doc, uint32_t i, std::string* out,
                  const std::function<bool(std::string_view)>& skip_top_level_name = nullptr);

// Appends the shortest round-trip rendering of a double in the form above.
void render_number(double value, std::string* out);

}  // namespace json
