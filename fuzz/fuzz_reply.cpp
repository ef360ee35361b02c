// Arbitrary bytes, cut into arbitrary pieces, through everything a reply meets on its way to the
// screen: the member decoder, the UTF-8 check and the JSON readers. Besides crashes it checks
// that the cuts never change the outcome, since TCP may cut a reply anywhere.

#include "backend/member_decoder.h"
#include "backend/utf8.h"
#include "screen/replies.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A small cap keeps each run fast and still reaches the over-the-cap paths.
constexpr std::size_t kCap = 64 * 1024;

struct Outcome {
    std::vector<std::string> members;
    bool failed = false;
    bool operator==(const Outcome &) const = default;
};

Outcome decode(std::string_view bytes, const std::vector<std::size_t> &cuts)
{
    rolvane::MemberDecoder decoder(kCap);
    Outcome out;
    std::size_t at = 0;
    std::size_t cut = 0;
    while (at < bytes.size() && !out.failed) {
        const std::size_t size =
            cut < cuts.size() ? std::min(cuts[cut++], bytes.size() - at) : bytes.size() - at;
        decoder.feed(bytes.substr(at, size));
        at += size;
        for (;;) {
            auto step = decoder.next();
            if (step.status == rolvane::MemberDecoder::Status::NeedMore)
                break;
            if (step.status == rolvane::MemberDecoder::Status::Error) {
                out.failed = true;
                break;
            }
            out.members.push_back(std::move(step.content));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte seeds the cut sizes; the rest is what the server sent.
    const unsigned seed = data[0];
    const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0, x = seed; i < 64; ++i) {
        x = x * 1103515245u + 12345u;
        cuts.push_back(1 + (x >> 8) % 97);
    }

    const Outcome whole = decode(bytes, {});
    const Outcome pieces = decode(bytes, cuts);
    if (!(whole == pieces))
        std::abort();

    for (const std::string &member : whole.members) {
        if (member.size() > kCap)
            std::abort();
        if (!rolvane::isValidUtf8(member))
            continue;
        (void)rolvane::parseRoleListReply(member);
        (void)rolvane::assignmentReplyError(member);
    }
    // The readers meet raw text too: the cheapest way to reach their corners.
    if (rolvane::isValidUtf8(bytes)) {
        (void)rolvane::parseRoleListReply(bytes);
        (void)rolvane::assignmentReplyError(bytes);
    }
    return 0;
}
