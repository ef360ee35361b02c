#pragma once
// What the tool shows of a role list. The reference server refuses a roles file past them, so
// that every list it serves is shown in full; both sides take them from here.

#include <cstddef>

namespace rolvane {

// Roles listed; the rest are left out.
inline constexpr std::size_t kMaxListedRoles = 1000;
// A role name's length in UTF-16 code units, the characters the window counts. A longer name is
// left out: cut, it would name another role.
inline constexpr std::size_t kMaxRoleNameUtf16Units = 100;
// The largest reply member the tool takes, compressed and decompressed alike. A role list at the
// two limits above fits with room to spare; the cap bounds what any server can make it hold.
inline constexpr std::size_t kMaxReplyMemberSize = 1024 * 1024;

} // namespace rolvane
