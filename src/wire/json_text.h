#pragma once
// What the JSON parser lets through but JSON forbids: it takes a NUL as the end of the text (so
// anything after one would be ignored) and stops a number at a leading zero ("01" reads as 0 and
// then 1, which a reader acting on the 0 would never see).

#include <string_view>

namespace rolvane {

// True when `text` holds a NUL, or a number with a leading zero outside a string.
bool hasStrayJsonBytes(std::string_view text);

} // namespace rolvane
