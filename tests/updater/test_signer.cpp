/*
 * Makes Ed25519 keys with Monocypher and writes public keys and signatures in minisign's text
 * formats. A constructor fills the key id, secret key and public key, which the other methods only
 * read. The constructor that takes a file first makes a random key and replaces it only if the
 * file parses, so the object holds a complete key either way. The binary fields are joined as raw
 * bytes and then pass through encodeBase64.
 */
#include "test_signer.h"

#include "monocypher.h"
#include "optional/monocypher-ed25519.h"

#include <cstring>
#include <fstream>
#include <random>

namespace rolvane::updater::test {

// Turns each three bytes into four characters and pads a short last group with '='. "Ed" is 0x45
// 0x64, which splits into 17, 22 and 16 and gives "RWQ="; empty input gives an empty string.
std::string encodeBase64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // char may be signed, so each byte goes through uint8_t first; otherwise one above 0x7F
        // would spread ones over the higher bits.
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size())
            group |= std::uint8_t(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

TestSigner::TestSigner()
{
    std::random_device random;
    std::array<std::uint8_t, 32> seed;
    for (auto &byte : seed)
        byte = std::uint8_t(random());
    for (auto &byte : keyId_)
        byte = std::uint8_t(random());
    // Fills the secret key as seed followed by public key, the same layout a minisign key file
    // holds.
    crypto_ed25519_key_pair(secret_.data(), public_.data(), seed.data());
}

TestSigner::TestSigner(const std::string &secretKeyFile) : TestSigner()
{
    // minisign's secret key: "Ed", the KDF ("\0\0": none), the checksum's algorithm, the KDF's
    // salt and limits (48 bytes, unused without one), then the key id, the 64-byte Ed25519
    // secret key (seed and public key) and a checksum.
    std::ifstream in(secretKeyFile, std::ios::binary);
    std::string comment, line, bytes;
    // The prefix is built with an explicit length, because a plain C string would end at its first
    // zero byte. Any failure returns with the random key still in place.
    if (!std::getline(in, comment) || !std::getline(in, line) || !decodeBase64(line, bytes) ||
        bytes.size() != 158 || bytes.compare(0, 4, std::string("Ed\0\0", 4)) != 0)
        return;
    // The id starts after 2 + 2 + 2 + 48 = 54 bytes, and the secret key 8 bytes later at 62.
    std::memcpy(keyId_.data(), bytes.data() + 54, 8);
    std::memcpy(secret_.data(), bytes.data() + 62, 64);
    // The public key is the second half of the secret key, so the two always match.
    std::memcpy(public_.data(), bytes.data() + 62 + 32, 32);
}

PublicKey TestSigner::publicKey() const
{
    PublicKey key;
    key.keyId = keyId_;
    key.key = public_;
    return key;
}

// 2 + 8 + 32 = 42 bytes, which encode to 56 characters without padding.
std::string TestSigner::publicKeyLine() const
{
    std::string bytes = "Ed";
    bytes.append(reinterpret_cast<const char *>(keyId_.data()), keyId_.size());
    bytes.append(reinterpret_cast<const char *>(public_.data()), public_.size());
    return encodeBase64(bytes);
}

// Makes two signatures: one over the message or its hash, and one that ties the trusted comment to
// the first.
std::string TestSigner::sign(std::string_view message, bool prehashed, std::string_view trustedComment) const
{
    std::uint8_t signature[64];
    auto *bytes = reinterpret_cast<const std::uint8_t *>(message.data());
    if (prehashed) {
        std::uint8_t hash[64];
        crypto_blake2b(hash, sizeof hash, bytes, message.size());
        crypto_ed25519_sign(signature, secret_.data(), hash, sizeof hash);
    } else {
        crypto_ed25519_sign(signature, secret_.data(), bytes, message.size());
    }
    // The tag tells the verifier which form was signed: "ED" for the 64-byte BLAKE2b hash, "Ed"
    // for the message itself.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char *>(keyId_.data()), keyId_.size());
    line.append(reinterpret_cast<const char *>(signature), 64);
    std::string global(reinterpret_cast<const char *>(signature), 64);
    // Only the comment's text is signed, without the "trusted comment: " label. The untrusted
    // comment is covered by neither signature.
    global += trustedComment;
    std::uint8_t globalSignature[64];
    crypto_ed25519_sign(globalSignature, secret_.data(),
                        reinterpret_cast<const std::uint8_t *>(global.data()), global.size());
    return "untrusted comment: signature from a test key\n" + encodeBase64(line) +
           "\ntrusted comment: " + std::string(trustedComment) + "\n" +
           encodeBase64(std::string_view(reinterpret_cast<const char *>(globalSignature), 64)) + "\n";
}

} // namespace rolvane::updater::test
