#pragma once
// Judges one decompressed request: the role list, a role assignment to store first, or an error.
// Touches neither sockets nor the database.

#include "role_catalog.h"
#include "wire/request_reader.h"

#include <optional>
#include <string>
#include <string_view>

namespace rolvane::server {

struct Decision {
    std::optional<long long> netCode; // for the log, when the request had one
    bool ok = false;
    std::string detail;                   // for the log: the error, or what was asked
    std::string reply;                    // JSON text to send; for an assignment, only once it is stored
    std::string replyMember;              // `reply` already compressed, when it is at hand
    std::vector<RequestEntry> assignment; // to store before replying; empty for anything else
};

class RequestHandler {
public:
    explicit RequestHandler(const RoleCatalog &roles, RequestLimits limits = {})
        : roles_(roles), limits_(limits)
    {
    }
    // `content` is what the request member decompressed to.
    Decision handle(std::string_view content) const;

private:
    const RoleCatalog &roles_;
    RequestLimits limits_;
};

} // namespace rolvane::server
