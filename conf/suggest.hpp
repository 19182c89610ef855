// Guessing which member a name that the server does not read was meant to be.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace relay_conf {

// The index in `known` of the name that `name` was probably meant to be, or none: a synonym
// people write for it ("address" for "ip"), or a name at most two edits from it.
std::optional<size_t> nearest(std::string_view name, std::span<const std::string_view> known);

// Edit distance with adjacent transpositions (optimal string alignment), ASCII case folded.
size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace relay_conf
