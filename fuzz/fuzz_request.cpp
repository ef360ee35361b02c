// Arbitrary bytes, cut into arbitrary pieces, through everything a request meets in the server
// before the database: the member scanner, the UTF-8 check and the streaming request reader.
// Besides crashes it checks that the cuts never change the outcome, that a member the scanner
// calls complete is the one the whole-member decoder finds, and that the reader's verdict and
// entries are those of a plain whole-document reading.

#include "cut_sizes.h"
#include "wire/member_decoder.h"
#include "wire/member_scanner.h"
#include "wire/request_reader.h"
#include "wire/user_id.h"
#include "wire/utf8.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

// Small caps keep each run fast and still reach the over-the-cap paths.
constexpr std::size_t kCap = 64 * 1024;

const rolvane::RequestLimits &limits()
{
    static const rolvane::RequestLimits small{20, 24, 200};
    return small;
}

bool roleKnown(std::string_view role)
{
    return role == "Admin" || role == "None" || role == "";
}

// The request read as a whole document, checked member by member afterwards: slow and plain.
// Duplicate keys vanish in a document, so they are noted while it is parsed.
rolvane::ReadRequest referenceRead(std::string_view text)
{
    using Json = nlohmann::ordered_json;
    rolvane::ReadRequest out;
    bool duplicate = false;
    std::vector<std::set<std::string>> keys;
    const Json::parser_callback_t note = [&](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start)
            keys.emplace_back();
        else if (event == Json::parse_event_t::object_end)
            keys.pop_back();
        else if (event == Json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    const Json request = Json::parse(text, note, false);
    const auto refuse = [&](const char *why) {
        out.error = why;
        out.entries.clear();
        return out;
    };
    // JSON has no raw NUL; the parser would take one for the end of the text.
    if (request.is_discarded() || text.find('\0') != std::string_view::npos)
        return refuse("not JSON");
    if (!request.is_object())
        return refuse("not an object");
    if (duplicate)
        return refuse("a key given twice");
    for (const auto &[key, value] : request.items())
        if (key != "NetCode" && key != "payload")
            return refuse("another member");
    const auto netCode = request.find("NetCode");
    if (netCode == request.end() || !netCode->is_number_integer())
        return refuse("no integer NetCode");
    if (netCode->is_number_unsigned() &&
        netCode->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        return refuse("unknown NetCode");
    out.netCode = netCode->get<long long>();
    if (*out.netCode != 1 && *out.netCode != 3)
        return refuse("unknown NetCode");
    const auto payload = request.find("payload");
    if (payload != request.end()) {
        if (!payload->is_object())
            return refuse("payload not an object");
        std::set<std::string> seen;
        std::size_t bytes = 0;
        for (const auto &[userId, role] : payload->items()) {
            if (out.entries.size() == limits().maxEntries || userId.size() > limits().maxUserIdBytes ||
                !rolvane::isValidUserId(userId))
                return refuse("bad entry");
            if (!role.is_string() || !roleKnown(role.get<std::string>()))
                return refuse("bad role");
            const std::string canonical = rolvane::canonicalUserId(userId);
            if (!seen.insert(canonical).second)
                return refuse("a user twice");
            bytes += userId.size() + role.get<std::string>().size();
            if (bytes > limits().maxEntryBytes)
                return refuse("too many bytes");
            out.entries.push_back({userId, canonical, role.get<std::string>()});
        }
    }
    if (*out.netCode == 3 && (payload == request.end() || out.entries.empty()))
        return refuse("no assignment");
    if (*out.netCode == 1)
        out.entries.clear();
    return out;
}

void checkReader(std::string_view text)
{
    const auto fast = rolvane::readRequest(text, limits(), roleKnown);
    const auto reference = referenceRead(text);
    if (fast.ok() != reference.ok())
        std::abort();
    if (!fast.ok())
        return;
    if (fast.netCode != reference.netCode || fast.entries.size() != reference.entries.size())
        std::abort();
    for (std::size_t i = 0; i < fast.entries.size(); ++i)
        if (fast.entries[i].userId != reference.entries[i].userId ||
            fast.entries[i].canonical != reference.entries[i].canonical ||
            fast.entries[i].role != reference.entries[i].role)
            std::abort();
}

struct Scan {
    rolvane::MemberScanner::Status status;
    std::string member;
    std::size_t taken = 0;
    bool operator==(const Scan &) const = default;
};

Scan scan(std::string_view bytes, const std::vector<std::size_t> &cuts)
{
    rolvane::MemberScanner scanner(kCap, kCap);
    Scan out{rolvane::MemberScanner::Status::NeedMore, {}, 0};
    std::size_t at = 0;
    for (std::size_t cut = 0; at < bytes.size() && out.status == rolvane::MemberScanner::Status::NeedMore;) {
        const std::size_t size =
            cut < cuts.size() ? std::min(cuts[cut++], bytes.size() - at) : bytes.size() - at;
        std::size_t used = 0;
        out.status = scanner.feed(bytes.substr(at, size), used);
        out.taken += used;
        at += size;
    }
    if (out.status == rolvane::MemberScanner::Status::Complete)
        out.member = std::string(scanner.member());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // What the client sent, after the byte that seeds its cuts.
    const auto input = rolvane::fuzz::streamInput(data, size);
    if (!input)
        return 0;
    const std::string_view bytes = input->bytes;
    const Scan whole = rolvane::fuzz::readWholeAndInPieces(*input, scan);
    if (whole.status == rolvane::MemberScanner::Status::Complete ||
        whole.status == rolvane::MemberScanner::Status::Corrupt) {
        // The client's decoder, with room to spare, must see the same member or the same fault.
        rolvane::MemberDecoder decoder(2 * kCap);
        decoder.feed(bytes);
        const auto step = decoder.next();
        if (whole.status == rolvane::MemberScanner::Status::Corrupt) {
            if (step.status != rolvane::MemberDecoder::Status::Error)
                std::abort();
        } else {
            std::string content;
            if (step.status != rolvane::MemberDecoder::Status::Member ||
                !rolvane::inflateMember(whole.member, content, kCap) || content != step.content ||
                whole.member != bytes.substr(0, whole.taken))
                std::abort();
            if (rolvane::isValidUtf8(content))
                checkReader(content);
        }
    }
    // The reader meets raw text too: the cheapest way to reach its corners.
    if (rolvane::isValidUtf8(bytes))
        checkReader(bytes);
    return 0;
}
