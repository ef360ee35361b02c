#include "wire/replies.h"

#include "wire/json_text.h"
#include "wire/utf8.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace rolvane {
namespace {

using Json = nlohmann::ordered_json;

// Reads a role-list reply as it is parsed, keeping only what the screen needs. Building the
// document would cost time quadratic in the number of roles (an ordered object looks each key up
// by a linear search), and a large list would freeze the window. It reads the reply as the
// document would: the last of duplicate top-level members counts, and a role name given twice
// keeps its first place.
class RoleListReader : public nlohmann::json_sax<Json> {
public:
    explicit RoleListReader(RoleListLimits limits) : limits_(limits) {}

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
        out.tooLong = tooLong_;
        out.pastLimit = pastLimit_;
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
                tooLong_ = pastLimit_ = 0;
            }
        } else if (depth_ == 2 && inPayload_) {
            role(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    enum class Member { Other, Error, Payload };

    void role(const std::string &name)
    {
        if (utf16Length(name) > limits_.maxNameLength)
            ++tooLong_;
        else if (seen_.count(name))
            return; // a name given twice keeps its first place
        else if (roles_.size() >= limits_.maxRoles)
            ++pastLimit_;
        else {
            seen_.insert(name);
            roles_.push_back(name);
        }
    }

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
    RoleListLimits limits_;
    std::vector<std::string> roles_;
    std::unordered_set<std::string> seen_;
    std::size_t tooLong_ = 0;
    std::size_t pastLimit_ = 0;
};

// Reads an assignment reply as it is parsed, looking only for the top-level "error": a whole
// document would cost time quadratic in the number of members and memory in its nesting. A value
// that is not a string is written back as compact JSON while it streams by, members in the order
// and number they came.
class AssignmentReplyReader : public nlohmann::json_sax<Json> {
public:
    std::optional<std::string> result() const
    {
        if (!rootIsObject_ || !hasError_)
            return std::nullopt;
        if (errorIsString_)
            return error_;
        if (errorDepth_ > kMaxErrorDepth)
            return std::string("(an error value nested too deeply to show)");
        return error_;
    }

    bool null() override { return scalar("null"); }
    bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
    bool number_float(number_float_t v, const string_t &) override { return scalar(Json(v).dump()); }
    bool binary(binary_t &) override { return scalar("null"); }
    bool string(string_t &text) override
    {
        if (depth_ == 1 && inError_) {
            // The whole value: kept as it is, not as JSON.
            begin();
            errorIsString_ = true;
            error_ = text;
            inError_ = false;
            return true;
        }
        return scalar(quoted(text));
    }
    bool start_object(std::size_t) override { return open('{'); }
    bool end_object() override { return close('}'); }
    bool start_array(std::size_t) override { return open('['); }
    bool end_array() override { return close(']'); }
    bool key(string_t &name) override
    {
        if (depth_ == 1) {
            inError_ = name == "error";
            return true;
        }
        if (inError_) {
            if (!firstInContainer_)
                error_ += ',';
            error_ += quoted(name);
            error_ += ':';
            firstInContainer_ = true; // the value that follows needs no comma
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    static constexpr std::size_t kMaxErrorDepth = 64;

    static std::string quoted(const std::string &text)
    {
        return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    // A top-level "error" value begins: it replaces any earlier one.
    void begin()
    {
        hasError_ = true;
        errorIsString_ = false;
        error_.clear();
        errorDepth_ = 1;
        firstInContainer_ = true;
    }

    // Writes one token of the error value (the commas between array elements included).
    void write(const std::string &token)
    {
        if (!firstInContainer_)
            error_ += ',';
        firstInContainer_ = false;
        error_ += token;
    }

    // A value inside the error value begins; the error value itself lies at depth 1, so the
    // depth at which a value begins is its level in the error value.
    void valueBegins()
    {
        if (depth_ == 1)
            begin();
        errorDepth_ = std::max(errorDepth_, depth_);
    }

    bool scalar(const std::string &token)
    {
        if (!inError_)
            return true;
        valueBegins();
        if (errorDepth_ <= kMaxErrorDepth)
            write(token);
        if (depth_ == 1)
            inError_ = false;
        return true;
    }

    bool open(char bracket)
    {
        if (depth_ == 0)
            rootIsObject_ = bracket == '{';
        if (inError_) {
            valueBegins();
            if (errorDepth_ <= kMaxErrorDepth)
                write(std::string(1, bracket));
            firstInContainer_ = true;
        }
        ++depth_;
        return true;
    }

    bool close(char bracket)
    {
        --depth_;
        if (inError_) {
            if (errorDepth_ <= kMaxErrorDepth)
                error_ += bracket;
            firstInContainer_ = false;
            if (depth_ == 1)
                inError_ = false;
        }
        return true;
    }

    std::size_t depth_ = 0;
    bool rootIsObject_ = false;
    bool inError_ = false; // inside the value of a top-level "error"
    bool hasError_ = false;
    bool errorIsString_ = false;
    std::string error_;
    std::size_t errorDepth_ = 0; // the value's nesting, a scalar counting 1
    bool firstInContainer_ = true;
};

} // namespace

Result<RoleListReply> parseRoleListReply(std::string_view text, RoleListLimits limits)
{
    RoleListReader reader(limits);
    if (hasStrayJsonBytes(text) ||
        !Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true))
        return Failure{"role list reply is not valid JSON"};
    return reader.result();
}

std::optional<std::string> assignmentReplyError(std::string_view text)
{
    AssignmentReplyReader reader;
    if (hasStrayJsonBytes(text) ||
        !Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true))
        return std::nullopt;
    return reader.result();
}

} // namespace rolvane
