// Arbitrary bytes, cut into arbitrary pieces, through everything a reply meets on its way to the
// screen: the member decoder, the UTF-8 check and the JSON readers. Besides crashes it checks
// that the cuts never change the outcome, since TCP may cut a reply anywhere.

#include "cut_sizes.h"
#include "wire/member_decoder.h"
#include "wire/replies.h"
#include "wire/utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A small cap keeps each run fast and still reaches the over-the-cap paths.
constexpr std::size_t kCap = 64 * 1024;

// The role-list reply read through a whole ordered document: slow on large objects, but plainly
// what the reply says. The streaming reader must agree with it on every input.
rolvane::Result<rolvane::RoleListReply> referenceRoleList(std::string_view text)
{
    using Json = nlohmann::ordered_json;
    Json reply = Json::parse(text, nullptr, false);
    // JSON has no raw NUL; the parser would take one for the end of the text.
    if (reply.is_discarded() || text.find('\0') != std::string_view::npos)
        return rolvane::Failure{"role list reply is not valid JSON"};
    if (!reply.is_object())
        return rolvane::Failure{std::string("role list reply is a JSON ") + reply.type_name() +
                                ", not an object"};
    rolvane::RoleListReply out;
    if (auto error = reply.find("error"); error != reply.end()) {
        if (!error->is_string())
            return rolvane::Failure{std::string("role list reply's \"error\" is a JSON ") +
                                    error->type_name() + ", not a string"};
        out.isError = true;
        out.error = error->get<std::string>();
        return out;
    }
    auto payload = reply.find("payload");
    if (payload == reply.end())
        return rolvane::Failure{"role list reply has neither \"error\" nor \"payload\""};
    if (!payload->is_object())
        return rolvane::Failure{std::string("role list reply's \"payload\" is a JSON ") +
                                payload->type_name() + ", not an object"};
    for (auto it = payload->begin(); it != payload->end(); ++it)
        out.roles.push_back(it.key());
    return out;
}

void checkRoleList(std::string_view text)
{
    const auto fast = rolvane::parseRoleListReply(text);
    const auto reference = referenceRoleList(text);
    if (fast.ok() != reference.ok())
        std::abort();
    if (!fast.ok()) {
        if (fast.error() != reference.error())
            std::abort();
        return;
    }
    if (fast->isError != reference->isError || fast->error != reference->error ||
        fast->roles != reference->roles)
        std::abort();

    // With limits: the document's names, the too long ones left out, then the first few kept;
    // each left-out name counted at least once.
    const rolvane::RoleListLimits limits{3, 4};
    const auto limited = rolvane::parseRoleListReply(text, limits);
    if (!limited.ok() || limited->isError != reference->isError)
        std::abort();
    std::vector<std::string> kept;
    std::size_t tooLong = 0, pastLimit = 0;
    for (const std::string &name : reference->roles) {
        std::size_t units = 0;
        for (unsigned char c : name)
            units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
        if (units > limits.maxNameLength)
            ++tooLong;
        else if (kept.size() >= limits.maxRoles)
            ++pastLimit;
        else
            kept.push_back(name);
    }
    if (limited->roles != kept || limited->tooLong < tooLong || limited->pastLimit < pastLimit)
        std::abort();
}

// The assignment reply read through a whole ordered document. The streaming reader writes a
// structured error value back as it came, duplicates included; read again, that text must be the
// document's value.
void checkAssignment(std::string_view text)
{
    using Json = nlohmann::ordered_json;
    const auto fast = rolvane::assignmentReplyError(text);
    Json reply = Json::parse(text, nullptr, false);
    const Json *error = nullptr;
    if (!reply.is_discarded() && reply.is_object() && text.find('\0') == std::string_view::npos) {
        if (auto it = reply.find("error"); it != reply.end())
            error = &*it;
    }
    if (!error) {
        if (fast)
            std::abort();
        return;
    }
    if (!fast)
        std::abort();
    if (error->is_string()) {
        if (*fast != error->get<std::string>())
            std::abort();
        return;
    }
    std::size_t deepest = 0;
    for (std::vector<std::pair<const Json *, std::size_t>> todo{{error, 1}}; !todo.empty();) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        deepest = std::max(deepest, depth);
        if (node->is_structured())
            for (const auto &child : *node)
                todo.emplace_back(&child, depth + 1);
    }
    if (deepest > 64) {
        if (*fast != "(an error value nested too deeply to show)")
            std::abort();
        return;
    }
    if (Json::parse(*fast, nullptr, false) != *error)
        std::abort();
}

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
    // What the server sent, after the byte that seeds its cuts.
    const auto input = rolvane::fuzz::streamInput(data, size);
    if (!input)
        return 0;
    const std::string_view bytes = input->bytes;
    const Outcome whole = rolvane::fuzz::readWholeAndInPieces(*input, decode);

    for (const std::string &member : whole.members) {
        if (member.size() > kCap)
            std::abort();
        if (!rolvane::isValidUtf8(member))
            continue;
        checkRoleList(member);
        checkAssignment(member);
    }
    // The readers meet raw text too: the cheapest way to reach their corners.
    if (rolvane::isValidUtf8(bytes)) {
        checkRoleList(bytes);
        checkAssignment(bytes);
    }
    return 0;
}
