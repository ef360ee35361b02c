#pragma once
// What one load run does: which request, how many clients at once, and its bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rolvane::bench {

struct LoadOptions {
    enum class Mode { Roles, Assign, Http } mode = Mode::Roles;
    std::uint16_t port = 13000;
    int clients = 1;
    long long maxRequests = 1000000;
    double seconds = 5;
    std::string role = "Admin"; // assigned in Assign mode
};

// Loopback only, by design: the generator never targets another host. Nothing on failure,
// with the reason in `error`.
std::optional<LoadOptions> parseLoadOptions(const std::vector<std::string> &args, std::string &error);
const char *loadUsage();

} // namespace rolvane::bench
