/*
 * Parses address ranges, tests peers against them and gives addresses their text forms.
 * IPv4-mapped IPv6 addresses are reduced to IPv4 both when a range is parsed and when a peer is
 * tested, so a client matches the same ranges whichever socket type it came in on. Ranges of both
 * families share one byte array, with IPv4 in its first four bytes.
 */
#include "cidr.h"

#include <algorithm>
#include <charconv>

namespace rolvane::server {

asio::ip::address normalized(const asio::ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

std::string addressText(const asio::ip::address &address)
{
    if (!address.is_v4())
        return address.to_string();
    const auto bytes = address.to_v4().to_bytes();
    char text[16];
    char *p = text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            *p++ = '.';
        p = std::to_chars(p, text + sizeof text, bytes[i]).ptr;
    }
    return std::string(text, p);
}

std::string clientKey(const asio::ip::address &peer)
{
    const auto address = normalized(peer);
    if (address.is_v4())
        return addressText(address);
    auto bytes = address.to_v6().to_bytes();
    // Clears the lower 64 bits, so that all addresses of one /64 share a key: 2001:db8:1:2:3:4:5:6
    // gives 2001:db8:1:2::/64.
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

Result<Cidr> Cidr::parse(std::string_view text)
{
    const auto slash = text.find('/');
    const std::string host(text.substr(0, slash));
    asio::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec)
        return Failure{"not an IP address: " + host};
    Cidr cidr;
    cidr.v4_ = address.is_v4();
    const int maxBits = cidr.v4_ ? 32 : 128;
    // Without a slash the range is the single address.
    cidr.prefix_ = maxBits;
    if (slash != std::string_view::npos) {
        const std::string_view bits = text.substr(slash + 1);
        int value = -1;
        const auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
        // from_chars accepts a minus sign and stops at the first character that isn't a digit,
        // hence the checks for a negative value and for text left over, as in "24x".
        if (err != std::errc() || end != bits.data() + bits.size() || value < 0 || value > maxBits)
            return Failure{"not a prefix length between 0 and " + std::to_string(maxBits) + ": " +
                           std::string(bits)};
        cidr.prefix_ = value;
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        // Peers are compared in their IPv4 form, so the range must be too.
        if (cidr.prefix_ < 96)
            return Failure{"an IPv4-mapped range needs a prefix of at least 96 (write it as IPv4): " +
                           std::string(text)};
        cidr.v4_ = true;
        cidr.prefix_ -= 96;
        const auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
        std::copy(b.begin(), b.end(), cidr.bytes_.begin());
    } else if (cidr.v4_) {
        const auto b = address.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), cidr.bytes_.begin());
    } else {
        cidr.bytes_ = address.to_v6().to_bytes();
    }
    return cidr;
}

bool Cidr::contains(const asio::ip::address &peer) const
{
    const auto address = normalized(peer);
    // Past this check both sides are of one family, so a /0 range matches every address of its own
    // family only.
    if (address.is_v4() != v4_)
        return false;
    std::array<std::uint8_t, 16> bytes{};
    if (v4_) {
        const auto b = address.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), bytes.begin());
    } else {
        bytes = address.to_v6().to_bytes();
    }
    int bits = prefix_;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
        if ((bytes[i] & mask) != (bytes_[i] & mask))
            return false;
    }
    return true;
}

// Gives the stored form, with host bits kept and a mapped range shown as IPv4.
std::string Cidr::text() const
{
    std::string address;
    if (v4_) {
        asio::ip::address_v4::bytes_type b;
        std::copy(bytes_.begin(), bytes_.begin() + 4, b.begin());
        address = asio::ip::address_v4(b).to_string();
    } else {
        address = asio::ip::address_v6(bytes_).to_string();
    }
    return address + "/" + std::to_string(prefix_);
}

} // namespace rolvane::server
