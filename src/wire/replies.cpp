#include "wire/replies.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

namespace rolvane {
namespace {

using Json = nlohmann::ordered_json;

// Dumping is recursive; a reply nested deeper than this is described rather than dumped.
constexpr std::size_t kMaxDumpDepth = 64;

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

// Reads a role-list reply as it is parsed, keeping only what the screen needs. Building the
// document would cost time quadratic in the number of roles (an ordered object looks each key up
// by a linear search), and a large list would freeze the window. It reads the reply as the
// document would: the last of duplicate top-level members counts, and a role name given twice
// keeps its first place.
class RoleListReader : public nlohmann::json_sax<Json> {
public:
    Result<RoleListReply> result() const
    {
        if (std::string_view(rootType_) != "object")
            return Failure{std::string("role list reply is a JSON ") + rootType_ + ", not an object"};
        RoleListReply out;
        if (errorType_) {
            if (std::string_view(errorType_) != "string")
                return Failure{std::string("role list reply's \"error\" is a JSON ") + errorType_ +
                               ", not a string"};
            out.isError = true;
            out.error = error_;
            return out;
        }
        if (!payloadType_)
            return Failure{"role list reply has neither \"error\" nor \"payload\""};
        if (std::string_view(payloadType_) != "object")
            return Failure{std::string("role list reply's \"payload\" is a JSON ") + payloadType_ +
                           ", not an object"};
        out.roles = roles_;
        return out;
    }

    bool null() override { return value("null"); }
    bool boolean(bool) override { return value("boolean"); }
    bool number_integer(number_integer_t) override { return value("number"); }
    bool number_unsigned(number_unsigned_t) override { return value("number"); }
    bool number_float(number_float_t, const string_t &) override { return value("number"); }
    bool binary(binary_t &) override { return value("binary"); }
    bool string(string_t &text) override
    {
        if (depth_ == 1 && member_ == Member::Error)
            error_ = text;
        return value("string");
    }
    bool start_object(std::size_t) override
    {
        value("object");
        ++depth_;
        if (depth_ == 2 && member_ == Member::Payload)
            inPayload_ = true;
        return true;
    }
    bool end_object() override
    {
        --depth_;
        if (depth_ == 1)
            inPayload_ = false;
        return true;
    }
    bool start_array(std::size_t) override
    {
        value("array");
        ++depth_;
        return true;
    }
    bool end_array() override
    {
        --depth_;
        return true;
    }
    bool key(string_t &name) override
    {
        if (depth_ == 1) {
            member_ = name == "error" ? Member::Error : name == "payload" ? Member::Payload : Member::Other;
            if (member_ == Member::Payload) {
                roles_.clear();
                seen_.clear();
            }
        } else if (depth_ == 2 && inPayload_ && seen_.insert(name).second) {
            roles_.push_back(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    enum class Member { Other, Error, Payload };

    // A value begins: at the top it is the root, inside the root object a member's value.
    bool value(const char *type)
    {
        if (depth_ == 0)
            rootType_ = type;
        else if (depth_ == 1 && member_ == Member::Error)
            errorType_ = type;
        else if (depth_ == 1 && member_ == Member::Payload)
            payloadType_ = type;
        return true;
    }

    std::size_t depth_ = 0;
    const char *rootType_ = "null";
    Member member_ = Member::Other;
    const char *errorType_ = nullptr;
    const char *payloadType_ = nullptr;
    std::string error_;
    bool inPayload_ = false;
    std::vector<std::string> roles_;
    std::unordered_set<std::string> seen_;
};

} // namespace

Result<RoleListReply> parseRoleListReply(std::string_view text)
{
    RoleListReader reader;
    if (!Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true))
        return Failure{"role list reply is not valid JSON"};
    return reader.result();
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
    return error->dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace rolvane
