#pragma once
// Two changes to Element Call's script bundle, made as it is served: the LiveKit room is exposed to the page
// as window.__dreltRoom, and a shared screen becomes the first cell of the call's tile grid.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace patch {

using Journal = std::function<void(const std::string&)>;

// The patched bundle; a patch whose place is not found is left out and journalled. Never fails.
std::string patch_call_bundle(std::string_view bundle, const Journal& journal);

// One capture group of a match: its byte offsets, or none when the group took no part.
struct Group {
    bool set = false;
    size_t start = 0;
    size_t end = 0;
};
using Captures = std::vector<Group>;  // group 0 is the whole match

// A compiled expression, kept for the life of the process.
class Pattern;
const Pattern& livekit_room_re();
const Pattern& spotlight_re();
const Pattern& grid_length_re();
const Pattern& grid_map_re();

// The first match at or after start whose listed group pairs captured equal text (both unset also passes);
// a refused match is searched past by one whole character.
std::optional<Captures> captures_with_equal_groups(const Pattern& re, std::string_view text, size_t start,
                                                   const std::vector<std::pair<int, int>>& pairs);

// UTF-16 code units of text between two byte offsets on character boundaries.
size_t utf16_length(std::string_view text, size_t from, size_t to);

}  // namespace patch
