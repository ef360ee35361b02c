#pragma once
// minisign's public keys and signatures, and their check with Ed25519. A signature is over the
// file itself ("Ed") or over its BLAKE2b-512 ("ED", what minisign makes by default); either way its
// trusted comment carries a second, global signature over the first signature and the comment.

#include "core/result.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rolvane::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> keyId{};
    std::array<std::uint8_t, 64> signature{};
    std::string trustedComment;
    std::array<std::uint8_t, 64> globalSignature{};
};

// A public key as minisign writes it: its base64 line alone, or the whole .pub file.
Result<PublicKey> parsePublicKey(std::string_view text);

// A .minisig file: the untrusted comment, the signature line, the trusted comment and the global
// signature line.
Result<Signature> parseSignature(std::string_view text);

// Checks that `signature` is `key`'s over `message`, its trusted comment included. Fails with a
// sentence for the updater's window and log.
Result<bool> verify(const PublicKey &key, const Signature &signature, std::string_view message);

// Strict base64 (RFC 4648, with padding); false for anything else.
bool decodeBase64(std::string_view text, std::string &out);

} // namespace rolvane::updater
