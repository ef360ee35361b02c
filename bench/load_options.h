#pragma once
// What one load run does: which request, how many clients at once, and its bounds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rolvane::bench {

struct LoadOptions {
    enum class Mode { Roles, Assign, Http, Raw } mode = Mode::Roles;
    std::uint16_t port = 13000;
    int clients = 1;
    long long maxRequests = 1000000;
    double seconds = 5;
    std::string role = "Admin"; // assigned in Assign mode
    double rps = 0;             // above 0: open loop, a new request every 1/rps seconds
    std::string from;           // source address, within 127.0.0.0/8; empty: the system's choice
    std::string memberFile;     // Raw mode: the bytes sent as the request
    std::string path = "/";     // Http mode: the path asked for (e.g. the metrics page)
    // Assign mode: above 0, each request assigns a user drawn at random from the N users of a
    // filled store (userOfIndex), so that writes land all over the key space; 0: a new user each time.
    long long users = 0;
};

// The user ID of the k-th user of a store filled by bench/scale: a 17-digit Steam ID, fixed width so
// that the IDs sort as their numbers do.
std::string userOfIndex(long long k);

// Loopback only, by design: the generator never targets another host. Nothing on failure,
// with the reason in `error`.
std::optional<LoadOptions> parseLoadOptions(const std::vector<std::string> &args, std::string &error);
const char *loadUsage();

} // namespace rolvane::bench
