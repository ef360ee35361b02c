/*
 * Turns the role server's JSON replies into a role list or an error text. The role list reader
 * returns a Failure when the JSON has the wrong shape, while the assignment reader returns nullopt
 * for text that is not a JSON object, just as for an object without "error". Both parse with
 * exceptions turned off.
 */
#include "screen/replies.h"

#include <nlohmann/json.hpp>

namespace rolvane {
namespace {

using Json = nlohmann::ordered_json;

// Dumping is recursive; a reply nested deeper than this is described rather than dumped.
constexpr std::size_t kMaxDumpDepth = 64;

// Counts the root as level 1, so {"a":[1]} gives 3. The walk ends at the first node past
// kMaxDumpDepth, so 65 means "at least 65".
std::size_t depthOf(const Json &root)
{
    // Iterative, so that a hostile reply cannot exhaust the stack.
    std::vector<std::pair<const Json *, std::size_t>> todo{{&root, 1}};
    std::size_t deepest = 0;
    while (!todo.empty()) {
        auto [node, depth] = todo.back();
        todo.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > kMaxDumpDepth)
            return deepest;
        if (node->is_structured())
            for (const auto &child : *node)
                todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

} // namespace

Result<RoleListReply> parseRoleListReply(std::string_view text)
{
    Json reply = Json::parse(text, nullptr, false);
    if (reply.is_discarded())
        return Failure{"role list reply is not valid JSON"};
    if (!reply.is_object())
        return Failure{std::string("role list reply is a JSON ") + reply.type_name() + ", not an object"};
    RoleListReply out;
    // An error wins: a payload beside it is not read.
    if (auto error = reply.find("error"); error != reply.end()) {
        if (!error->is_string())
            return Failure{std::string("role list reply's \"error\" is a JSON ") + error->type_name() +
                           ", not a string"};
        out.isError = true;
        out.error = error->get<std::string>();
        return out;
    }
    auto payload = reply.find("payload");
    if (payload == reply.end())
        return Failure{"role list reply has neither \"error\" nor \"payload\""};
    if (!payload->is_object())
        return Failure{std::string("role list reply's \"payload\" is a JSON ") + payload->type_name() +
                       ", not an object"};
    // Only the keys are used; ordered_json keeps them in the reply's order, and an empty payload
    // gives an empty list.
    for (auto it = payload->begin(); it != payload->end(); ++it)
        out.roles.push_back(it.key());
    return out;
}

std::optional<std::string> assignmentReplyError(std::string_view text)
{
    Json reply = Json::parse(text, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        return std::nullopt;
    auto error = reply.find("error");
    if (error == reply.end())
        return std::nullopt;
    if (error->is_string())
        return error->get<std::string>();
    if (depthOf(*error) > kMaxDumpDepth)
        return std::string("(an error value nested too deeply to show)");
    // The -1 keeps the dump on one line; the replace handler substitutes invalid UTF-8 where
    // dump() would otherwise throw.
    return error->dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace rolvane
