#pragma once
// Compresses bytes into one complete gzip member, as the role-server wire expects.

#include <string>
#include <string_view>

namespace rolvane {

// Level 6, memLevel 8, a 32 KiB window, default strategy, no dictionary; nothing before or
// after the member.
std::string encodeGzipMember(std::string_view bytes);

} // namespace rolvane
