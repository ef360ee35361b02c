#pragma once
// SHA-256 (FIPS 180-4), fed in pieces: the download is hashed as it arrives and the staged file
// when a resumed download starts again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rolvane::updater {

class Sha256 {
public:
    Sha256();
    void update(const void *data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // The digest; the object is spent afterwards.
    std::array<std::uint8_t, 32> finish();
    // The digest as 64 lower-case hex digits.
    std::string finishHex();

private:
    void block(const std::uint8_t *data);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

std::string sha256Hex(std::string_view data);

} // namespace rolvane::updater
