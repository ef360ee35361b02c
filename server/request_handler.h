#pragma once
// Judges one decompressed request: the role list, a role assignment to store first, or an error.
// Touches neither sockets nor the database.

#include "role_catalog.h"
#include "wire/requests.h"

#include <optional>
#include <string>
#include <string_view>

namespace rolvane::server {

struct Decision {
    std::optional<long long> netCode; // for the log, when the request had one
    bool ok = false;
    std::string detail;      // for the log: the error, or what was asked
    std::string reply;       // JSON text to send; for an assignment, only once it is stored
    std::string replyMember; // `reply` already compressed, when it is at hand
    Assignment assignment;   // to store before replying; empty for anything else
};

class RequestHandler {
public:
    // Most entries one assignment request may carry.
    static constexpr std::size_t kMaxEntries = 1000;

    explicit RequestHandler(const RoleCatalog &roles) : roles_(roles) {}
    Decision handle(std::string_view content) const;

private:
    const RoleCatalog &roles_;
};

} // namespace rolvane::server
