/*
 * Checks a request while nlohmann's SAX parser walks it, and fills a ReadRequest without building
 * a document. Each callback returns true to go on or false to stop the parse, and a callback that
 * refuses leaves its message in the result's error. A key and its value arrive in separate calls,
 * so the handler remembers between them the depth, the current top-level member and the entry just
 * added. Rules that need the whole request, such as a missing "NetCode", are applied after the
 * parse.
 */
#include "wire/request_reader.h"

#include "wire/json_text.h"
#include "wire/user_id.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace rolvane {
namespace {

using Json = nlohmann::json;

// Outside text quoted in an error, cut short on a character boundary so a reply stays small.
std::string excerpt(std::string_view text)
{
    constexpr std::size_t kMax = 64;
    if (text.size() <= kMax)
        return std::string(text);
    std::size_t cut = kMax;
    // text[cut] is the first byte left out; while it continues a character, the cut moves back to
    // that character's lead byte. With a two-byte character at offsets 63 and 64, the cut goes
    // from 64 to 63 and the character is dropped whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "...";
}

// Depth 0 is outside the request, 1 inside its object, 2 inside "payload". Any other container
// is refused where it starts, so the depth never passes 2.
class RequestSax : public nlohmann::json_sax<Json> {
public:
    RequestSax(ReadRequest &out, const RequestLimits &limits,
               const std::function<bool(std::string_view)> &roleKnown)
        : out_(out), limits_(limits), roleKnown_(roleKnown)
    {
    }

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("boolean"); }
    bool number_integer(number_integer_t value) override
    {
        if (depth_ == 1 && member_ == Member::NetCode)
            return netCode(static_cast<long long>(value));
        return scalar("number");
    }
    bool number_unsigned(number_unsigned_t value) override
    {
        // The parser reports integers without a minus sign here, so 1 and 3 arrive this way. A
        // value above the long long range, such as 9223372036854775808, is refused before the cast
        // could turn it negative, and netCode stays unset.
        if (depth_ == 1 && member_ == Member::NetCode) {
            if (value > static_cast<number_unsigned_t>(std::numeric_limits<long long>::max()))
                return fail("unknown \"NetCode\" " + std::to_string(value) + kNetCodes);
            return netCode(static_cast<long long>(value));
        }
        return scalar("number");
    }
    bool number_float(number_float_t, const string_t &) override { return scalar("number"); }
    bool binary(binary_t &) override { return scalar("binary"); }
    bool string(string_t &text) override
    {
        if (depth_ != 2)
            return scalar("string");
        if (!roleKnown_(text))
            return fail("unknown role \"" + excerpt(text) + "\"");
        if (!addBytes(text.size()))
            return false;
        // The parser gives a key before its value, so back() is the entry that key() has just
        // added for this role.
        out_.entries.back().role = std::move(text);
        return true;
    }
    bool start_object(std::size_t) override
    {
        if (depth_ == 1 && member_ == Member::Payload) {
            depth_ = 2;
            return true;
        }
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return scalar("object");
    }
    bool end_object() override
    {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return scalar("array"); }
    bool end_array() override { return true; } // never reached: every array is refused
    bool key(string_t &name) override
    {
        if (depth_ == 1)
            return topKey(name);
        if (++count_ > limits_.maxEntries)
            return fail("\"payload\" holds more than " + std::to_string(limits_.maxEntries) + " assignments");
        if (name.size() > limits_.maxUserIdBytes)
            return fail("the user ID \"" + excerpt(name) + "\" is longer than " +
                        std::to_string(limits_.maxUserIdBytes) + " bytes");
        if (!isValidUserId(name))
            return fail("invalid user ID \"" + excerpt(name) +
                        "\": expected id@steam, id@discord or id@northwood");
        std::string canonical = canonicalUserId(name);
        // Duplicates are matched on the canonical form: "7@Steam" after "7@steam" is refused,
        // while "Ab@steam" and "ab@steam" count as two users, since the part before "@" keeps its
        // case.
        if (!seen_.insert(canonical).second)
            return fail("\"payload\" names the user \"" + excerpt(canonical) + "\" twice");
        if (!addBytes(name.size()))
            return false;
        out_.entries.push_back({std::move(name), std::move(canonical), {}});
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        if (out_.error.empty())
            out_.error = "the request is not JSON";
        return false;
    }

    bool sawPayload() const { return sawPayload_; }

private:
    enum class Member { None, NetCode, Payload };
    static constexpr const char *kNetCodes = " (1: role list, 3: role assignment)";

    bool fail(std::string message)
    {
        out_.error = std::move(message);
        return false;
    }

    // A value that is not the one expected where it stands, or a harmless scalar that is.
    bool scalar(const char *type)
    {
        // Each case refuses: the callbacks handle the values they accept before they come here.
        // topKey() admits two names, so at depth 1 what is not "NetCode" is "payload".
        switch (depth_) {
        case 0:
            return fail(std::string("the request is a JSON ") + type + ", not an object");
        case 1:
            if (member_ == Member::NetCode)
                return fail(std::string("\"NetCode\" is a JSON ") + type + ", not an integer");
            return fail(std::string("\"payload\" is a JSON ") + type + ", not an object");
        default:
            return fail("the role of \"" + excerpt(out_.entries.back().userId) + "\" is a JSON " + type +
                        ", not a string");
        }
    }

    bool topKey(const std::string &name)
    {
        if (name == "NetCode") {
            if (out_.netCode || member_ == Member::NetCode)
                return fail("\"NetCode\" is given twice");
            member_ = Member::NetCode;
        } else if (name == "payload") {
            if (sawPayload_)
                return fail("\"payload\" is given twice");
            sawPayload_ = true;
            member_ = Member::Payload;
        } else {
            return fail("unexpected member \"" + excerpt(name) + "\" in the request");
        }
        return true;
    }

    bool netCode(long long value)
    {
        // Stored before the check, so a request with code 2 is refused yet still reports 2.
        out_.netCode = value;
        if (value != kNetCodeRoles && value != kNetCodeAssign)
            return fail("unknown \"NetCode\" " + std::to_string(value) + kNetCodes);
        return true;
    }

    bool addBytes(std::size_t size)
    {
        // The canonical copy is not counted. A total equal to the limit passes; one byte more is
        // refused.
        bytes_ += size;
        if (bytes_ > limits_.maxEntryBytes)
            return fail("the request's user IDs and roles together are longer than " +
                        std::to_string(limits_.maxEntryBytes) + " bytes");
        return true;
    }

    ReadRequest &out_;
    const RequestLimits &limits_;
    const std::function<bool(std::string_view)> &roleKnown_;
    int depth_ = 0;
    Member member_ = Member::None;
    bool sawPayload_ = false;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::unordered_set<std::string> seen_;
};

} // namespace

ReadRequest readRequest(std::string_view json, const RequestLimits &limits,
                        const std::function<bool(std::string_view)> &roleKnown)
{
    ReadRequest out;
    if (hasStrayJsonBytes(json)) {
        out.error = "the request is not JSON";
        return out;
    }
    RequestSax sax(out, limits, roleKnown);
    // The final true makes the parser demand the end of the input after the object, so trailing
    // text fails the parse.
    const bool parsed = Json::sax_parse(json, &sax, nlohmann::detail::input_format_t::json, true);
    if (!parsed) {
        if (out.error.empty())
            out.error = "the request is not JSON";
        // Entries taken before the failure go too, so a refused request never hands on part of an
        // assignment.
        out.entries.clear();
        return out;
    }
    // Asked only now because "NetCode" may come after "payload".
    if (!out.netCode)
        out.error = "the request has no \"NetCode\"";
    else if (*out.netCode == kNetCodeAssign && !sax.sawPayload())
        out.error = "a role assignment needs a \"payload\" object";
    else if (*out.netCode == kNetCodeAssign && out.entries.empty())
        out.error = "\"payload\" assigns no role";
    // A role-list request may carry a "payload"; it is checked by the same rules and then dropped.
    // ok() is tested first because netCode may be unset.
    if (!out.ok() || *out.netCode == kNetCodeRoles)
        out.entries.clear();
    return out;
}

} // namespace rolvane
