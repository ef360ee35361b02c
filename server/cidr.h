#pragma once
// An address range such as 10.0.0.0/8 or ::1/128, for the allowlist.

#include "core/result.h"

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace rolvane::server {

class Cidr {
public:
    // "ADDRESS/BITS", or a bare address for that one address. An IPv4-mapped IPv6 range
    // (::ffff:10.0.0.0/104) is taken as the IPv4 range it maps; one wider than the mapped block
    // (prefix under 96) is refused, since it would mix IPv4 peers with IPv6 ones.
    static Result<Cidr> parse(std::string_view text);

    // IPv4-mapped IPv6 addresses (a dual-stack listener's view of IPv4 peers) count as IPv4.
    bool contains(const asio::ip::address &address) const;
    std::string text() const;

private:
    std::array<std::uint8_t, 16> bytes_{};
    bool v4_ = true;
    int prefix_ = 32;
};

// The address as the allowlist, the rate limit and the database see it.
asio::ip::address normalized(const asio::ip::address &address);
// The address as text, as asio's to_string() spells it; an IPv4 one without a library call, since
// each request's key and log line need it.
std::string addressText(const asio::ip::address &address);

// What one client is, for the rate limit and the connection caps: an IPv4 address, or the /64 of
// an IPv6 address (one host usually holds a whole /64, so counting single addresses would let it
// pick a fresh one per request).
std::string clientKey(const asio::ip::address &address);

} // namespace rolvane::server
