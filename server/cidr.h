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
    // "ADDRESS/BITS", or a bare address for that one address.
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

} // namespace rolvane::server
