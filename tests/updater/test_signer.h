#pragma once
// A throwaway minisign key pair made at run time, signing as minisign does (both its forms), so
// that tests can sign, tamper and re-sign without a key on disk. Its output is checked against the
// real minisign in minisign_test.

#include "minisign.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rolvane::updater::test {

class TestSigner {
public:
    TestSigner(); // a fresh random key
    // The key of an unencrypted minisign secret key file (`minisign -G -W`); a fresh random key
    // when the file cannot be read as one, so that the signatures fail their check.
    explicit TestSigner(const std::string &secretKeyFile);
    PublicKey publicKey() const;
    // The .pub file's base64 line.
    std::string publicKeyLine() const;
    // A whole .minisig file for `message`.
    std::string sign(std::string_view message, bool prehashed = true,
                     std::string_view trustedComment = "timestamp:1800000000") const;

private:
    std::array<std::uint8_t, 8> keyId_{};
    std::array<std::uint8_t, 64> secret_{};
    std::array<std::uint8_t, 32> public_{};
};

std::string encodeBase64(std::string_view bytes);

} // namespace rolvane::updater::test
