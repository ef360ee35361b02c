#pragma once
// The configured roles, in the order clients show them, and the role-list reply built from them.

#include "core/result.h"
#include "wire/limits.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rolvane::server {

// The role name that removes a user's role; never a configured role.
inline constexpr std::string_view kNoRole = "None";
// What the tool's role picker shows until the list arrives: a role of that name would look like a
// list that never finished loading, so the tool would keep asking.
inline constexpr std::string_view kPlaceholderRole = "Loading";

// What the tool shows in full; a roles file past them is refused, since the tool would leave
// roles out or refuse the whole list. Tests narrow them.
struct RoleFileLimits {
    std::size_t maxRoles = kMaxListedRoles;
    std::size_t maxNameUtf16Units = kMaxRoleNameUtf16Units;
    std::size_t maxReplyMemberSize = kMaxReplyMemberSize; // the role-list reply, compressed or not
};

class RoleCatalog {
public:
    static RoleCatalog demo();
    static Result<RoleCatalog> load(const std::string &path, RoleFileLimits limits = {});
    // One role per line; surrounding blanks and empty lines are dropped.
    static Result<RoleCatalog> parse(std::string_view text, RoleFileLimits limits = {});

    const std::vector<std::string> &names() const { return names_; }
    bool contains(std::string_view role) const;
    // {"payload":{"<role>":{"position":1},...}}, compact, in file order.
    const std::string &listReplyText() const { return listReplyText_; }
    // The same, compressed once: the reply served most often.
    const std::string &listReplyMember() const { return listReplyMember_; }

private:
    RoleCatalog(std::vector<std::string> names, std::string listReplyText, std::string listReplyMember);
    std::vector<std::string> names_;
    std::set<std::string, std::less<>> lookup_; // for the per-entry check
    std::string listReplyText_;
    std::string listReplyMember_;
};

} // namespace rolvane::server
