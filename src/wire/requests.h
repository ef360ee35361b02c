#pragma once
// The texts of the two role-server requests, and the error object that stands for a failed
// exchange. Compact JSON, members in order.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rolvane {

// A role assignment: user ID -> role name, in order.
using Assignment = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kNetCodeRoles = 1;
inline constexpr int kNetCodeAssign = 3;

// {"NetCode":1}
std::string rolesRequestText();
// {"NetCode":3,"payload":{"<id>":"<role>",...}}
std::string assignmentRequestText(const Assignment &assignment);
// {"error":"<description>"}: how a failed exchange reaches its callback.
std::string errorObjectText(std::string_view description);

} // namespace rolvane
