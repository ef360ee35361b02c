#include "request_handler.h"

#include "wire/user_id.h"
#include "wire/utf8.h"

#include <nlohmann/json.hpp>

namespace rolvane::server {
namespace {

using Json = nlohmann::ordered_json;

// Outside text quoted in an error, cut short on a character boundary so a reply stays small.
std::string excerpt(const std::string &text)
{
    constexpr std::size_t kMax = 64;
    if (text.size() <= kMax)
        return text;
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

Decision fail(Decision decision, std::string message)
{
    decision.ok = false;
    decision.assignment.clear();
    decision.reply = errorObjectText(message);
    decision.detail = std::move(message);
    return decision;
}

} // namespace

Decision RequestHandler::handle(std::string_view content) const
{
    Decision decision;
    if (auto bad = firstInvalidUtf8(content))
        return fail(decision, "the request is not valid UTF-8 (at byte " + std::to_string(*bad) + ")");
    // A parsed request is never copied or dumped: deep nesting would exhaust the stack.
    const Json request = Json::parse(content, nullptr, false);
    if (request.is_discarded())
        return fail(decision, "the request is not JSON");
    if (!request.is_object())
        return fail(decision,
                    std::string("the request is a JSON ") + request.type_name() + ", not an object");
    const auto netCode = request.find("NetCode");
    if (netCode == request.end())
        return fail(decision, "the request has no \"NetCode\"");
    if (!netCode->is_number_integer())
        return fail(decision,
                    std::string("\"NetCode\" is a JSON ") + netCode->type_name() + ", not an integer");
    decision.netCode = netCode->get<long long>();

    if (*decision.netCode == kNetCodeRoles) {
        decision.ok = true;
        decision.detail = "role list";
        decision.reply = roles_.listReplyText();
        decision.replyMember = roles_.listReplyMember();
        return decision;
    }
    if (*decision.netCode != kNetCodeAssign)
        return fail(decision, "unknown \"NetCode\" " + std::to_string(*decision.netCode) +
                                  " (1: role list, 3: role assignment)");

    const auto payload = request.find("payload");
    if (payload == request.end())
        return fail(decision, "a role assignment needs a \"payload\" object");
    if (!payload->is_object())
        return fail(decision,
                    std::string("\"payload\" is a JSON ") + payload->type_name() + ", not an object");
    if (payload->empty())
        return fail(decision, "\"payload\" assigns no role");
    if (payload->size() > kMaxEntries)
        return fail(decision, "\"payload\" holds more than " + std::to_string(kMaxEntries) + " assignments");
    Json echo = Json::object();
    for (const auto &[userId, role] : payload->items()) {
        if (!isValidUserId(userId))
            return fail(decision, "invalid user ID \"" + excerpt(userId) +
                                      "\": expected id@steam, id@discord or id@northwood");
        if (!role.is_string())
            return fail(decision, "the role of \"" + excerpt(userId) + "\" is a JSON " + role.type_name() +
                                      ", not a string");
        const auto &name = role.get_ref<const std::string &>();
        if (name != kNoRole && !roles_.contains(name))
            return fail(decision, "unknown role \"" + excerpt(name) + "\"");
        decision.assignment.emplace_back(userId, name);
        echo[userId] = name;
    }
    decision.ok = true;
    decision.detail = "assign " + std::to_string(decision.assignment.size());
    decision.reply = Json{{"payload", std::move(echo)}}.dump();
    return decision;
}

} // namespace rolvane::server
