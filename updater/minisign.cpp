/*
 * Turns the text of a minisign key or signature into fixed-size arrays and checks a message
 * against them with Monocypher's Ed25519. Both parsers split the text into lines, drop blank lines
 * at the end, decode base64 strictly and test the exact byte count before they copy anything. The
 * results then go to the check, which compares key ids, then the signature over the message, then
 * the global one. A parsed trusted comment is only a claim until that check has succeeded.
 */
#include "minisign.h"

#include "monocypher.h"
#include "optional/monocypher-ed25519.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace rolvane::updater {
namespace {

constexpr std::string_view untrustedPrefix = "untrusted comment: ";
constexpr std::string_view trustedPrefix = "trusted comment: ";

// Gives -1 for anything outside the alphabet, '=' included, because decodeBase64 handles padding
// before it calls here.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The text's lines without their line ends ("\n" or "\r\n"); a last line may lack its end.
std::vector<std::string_view> lines(std::string_view text)
{
    // The views point into the caller's text, which must outlive them. A final "\n" adds no empty
    // line, since the loop ends once the text is used up: "a\n" gives one line, "a\n\n" gives "a"
    // and "".
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        result.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return result;
}

Failure malformed()
{
    return Failure{"The update's signature is malformed."};
}

} // namespace

bool decodeBase64(std::string_view text, std::string &out)
{
    // Empty text decodes to zero bytes and succeeds, so callers must test the size as well. After
    // a failure `out` may still hold the groups decoded so far.
    out.clear();
    if (text.size() % 4 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only as the third or fourth character of the last group. The test
            // below then refuses a character after it, as in "AB=C".
            if (c == '=' && last && j >= 2) {
                values[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return false;
            values[j] = base64Value(c);
            if (values[j] < 0)
                return false;
        }
        // For "TWE=" the values 19, 22, 4 and 0 make 0x4D6100, which gives the bytes "Ma". "TWF="
        // makes 0x4D6140, whose low byte is not zero, and is refused.
        const std::uint32_t group = std::uint32_t(values[0]) << 18 | std::uint32_t(values[1]) << 12 |
                                    std::uint32_t(values[2]) << 6 | std::uint32_t(values[3]);
        // Bits that padding leaves unused must be zero, so that each byte string has one spelling.
        if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0))
            return false;
        out += char(group >> 16);
        if (padding < 2)
            out += char((group >> 8) & 0xff);
        if (padding < 1)
            out += char(group & 0xff);
    }
    return true;
}

Result<PublicKey> parsePublicKey(std::string_view text)
{
    auto keyLines = lines(text);
    while (!keyLines.empty() && keyLines.back().empty())
        keyLines.pop_back();
    // The comment line is dropped unread beyond its prefix, as no signature covers it.
    if (keyLines.size() == 2 && keyLines[0].starts_with(untrustedPrefix))
        keyLines.erase(keyLines.begin());
    std::string bytes;
    // 42 bytes are the two letters of the algorithm, 8 of key id and 32 of key. The copies below
    // rely on this length.
    if (keyLines.size() != 1 || !decodeBase64(keyLines[0], bytes) || bytes.size() != 42 ||
        bytes.compare(0, 2, "Ed") != 0)
        return Failure{"The built-in release key is malformed."};
    PublicKey key;
    std::memcpy(key.keyId.data(), bytes.data() + 2, 8);
    std::memcpy(key.key.data(), bytes.data() + 10, 32);
    return key;
}

Result<Signature> parseSignature(std::string_view text)
{
    auto sigLines = lines(text);
    while (!sigLines.empty() && sigLines.back().empty())
        sigLines.pop_back();
    if (sigLines.size() != 4 || !sigLines[0].starts_with(untrustedPrefix) ||
        !sigLines[2].starts_with(trustedPrefix))
        return malformed();
    Signature signature;
    std::string bytes;
    // 74 bytes are the two letters, 8 of key id and 64 of signature.
    if (!decodeBase64(sigLines[1], bytes) || bytes.size() != 74)
        return malformed();
    if (bytes.compare(0, 2, "ED") == 0)
        signature.prehashed = true;
    else if (bytes.compare(0, 2, "Ed") != 0)
        return malformed();
    std::memcpy(signature.keyId.data(), bytes.data() + 2, 8);
    std::memcpy(signature.signature.data(), bytes.data() + 10, 64);
    signature.trustedComment = std::string(sigLines[2].substr(trustedPrefix.size()));
    // This reuses `bytes`, which decodeBase64 clears, so the first signature must have been copied
    // out by now.
    if (!decodeBase64(sigLines[3], bytes) || bytes.size() != 64)
        return malformed();
    std::memcpy(signature.globalSignature.data(), bytes.data(), 64);
    return signature;
}

Result<bool> verify(const PublicKey &key, const Signature &signature, std::string_view message)
{
    // Comparing ids first gives a signature made with another key its own message, where the
    // Ed25519 check could only report a mismatch.
    if (signature.keyId != key.keyId)
        return Failure{"The update is signed with a key this updater does not trust."};
    auto *messageBytes = reinterpret_cast<const std::uint8_t *>(message.data());
    int checked;
    if (signature.prehashed) {
        std::uint8_t hash[64];
        crypto_blake2b(hash, sizeof hash, messageBytes, message.size());
        checked = crypto_ed25519_check(signature.signature.data(), key.key.data(), hash, sizeof hash);
    } else {
        checked =
            crypto_ed25519_check(signature.signature.data(), key.key.data(), messageBytes, message.size());
    }
    // Monocypher returns 0 for a match.
    if (checked != 0)
        return Failure{"The update's manifest does not match its signature."};
    // The global signature covers the 64 raw signature bytes followed directly by the comment,
    // without its prefix or line end, so parseSignature must keep the comment's other characters
    // exactly.
    std::string global(reinterpret_cast<const char *>(signature.signature.data()), 64);
    global += signature.trustedComment;
    if (crypto_ed25519_check(signature.globalSignature.data(), key.key.data(),
                             reinterpret_cast<const std::uint8_t *>(global.data()), global.size()) != 0)
        return Failure{"The update's trusted comment does not match its signature."};
    return true;
}

} // namespace rolvane::updater
