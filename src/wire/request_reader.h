#pragma once
// Reads a role-server request while it is parsed, checking its shape as it goes: a JSON object
// with an integer "NetCode" and, for an assignment, a "payload" object of user ID -> role name.
// It stops at the first thing that is wrong, so a hostile request costs time linear in the bytes
// read up to that point and memory bounded by the limits, never a whole document.

#include "wire/requests.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rolvane {

struct RequestLimits {
    std::size_t maxEntries = 1000;         // assignments in one request
    std::size_t maxUserIdBytes = 128;      // one user ID, in UTF-8 bytes
    std::size_t maxEntryBytes = 32 * 1024; // all user IDs and role names of one request together
};

struct RequestEntry {
    std::string userId;    // as sent
    std::string canonical; // the stored identity: canonicalUserId(userId)
    std::string role;
};

struct ReadRequest {
    std::optional<long long> netCode;  // once it was read, also for a refused request (for the log)
    std::string error;                 // empty when the request is sound
    std::vector<RequestEntry> entries; // an assignment's entries, in request order
    bool ok() const { return error.empty(); }
};

// `roleKnown` says whether a role name may be assigned ("None" included when it removes a role).
// `json` must be valid UTF-8.
ReadRequest readRequest(std::string_view json, const RequestLimits &limits,
                        const std::function<bool(std::string_view)> &roleKnown);

} // namespace rolvane
