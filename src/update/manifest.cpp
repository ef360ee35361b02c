/*
 * Turns an update reply into a yes or no: the Content-Type picks a charset, the body becomes UTF-8
 * text under it, and the JSON's "build" is compared with the running build's number. decodeBody
 * joins the first two steps, and its text is what manifestAnnouncesNewerBuild expects. Malformed
 * input comes back as a Failure with a sentence, and no state is kept between calls.
 */
#include "update/manifest.h"

#include "core/ascii.h"
#include "wire/utf8.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace rolvane {
namespace {

// True for printable ASCII that is no separator. The ranges are tested on the unsigned value
// because char may be signed, which would make bytes from 0x80 up negative.
bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u <= 0x20 || u == 0x7f)
        return false;
    constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
    return separators.find(c) == std::string_view::npos;
}

// A media type as HTTP writes it: type "/" subtype, then parameters ";" name "=" (token or
// quoted string), with optional whitespace around the separators. A parameter may be left out
// (RFC 9110, 5.6.6), so empty ones between semicolons and a trailing ";" are taken.
class MediaTypeScanner {
public:
    explicit MediaTypeScanner(std::string_view text) : text_(text) {}

    // The value of the last "charset" parameter, or nothing; fails on anything that is not a media type.
    Result<std::optional<std::string>> charsetParameter()
    {
        skipWhitespace();
        // The operands run left to right and each moves pos_, so this reads type, slash and
        // subtype in turn; "text/" fails on the second empty token.
        if (token().empty() || !take('/') || token().empty())
            return fail("no type/subtype");
        std::optional<std::string> charset;
        skipWhitespace();
        while (take(';')) {
            skipWhitespace();
            // Nothing is consumed here: the loop condition takes the next ';', or ends the loop at
            // the end of the text.
            if (peek(';') || pos_ == text_.size())
                continue;
            std::string name(token());
            if (name.empty() || !take('='))
                return fail("a parameter without a name or '='");
            std::string value;
            if (peek('"')) {
                auto quoted = quotedString();
                if (!quoted)
                    return fail("an unterminated quoted string");
                value = std::move(*quoted);
            } else {
                value = token();
                if (value.empty())
                    return fail("a parameter without a value");
            }
            skipWhitespace();
            // A later charset overwrites an earlier one. Other parameters are still parsed in
            // full, so a malformed one fails the whole header.
            if (asciiLowered(name) == "charset")
                charset = std::move(value);
        }
        // The loop stops at the first character that is not ';', so leftover text, as in
        // "text/plain x", is an error.
        if (pos_ != text_.size())
            return fail("unexpected text");
        return charset;
    }

private:
    Failure fail(const char *what) const
    {
        return Failure{"Content-Type \"" + std::string(text_) + "\" is not a media type: " + what +
                       " at offset " + std::to_string(pos_)};
    }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool take(char c)
    {
        if (!peek(c))
            return false;
        ++pos_;
        return true;
    }
    void skipWhitespace()
    {
        while (peek(' ') || peek('\t'))
            ++pos_;
    }
    std::string_view token()
    {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isTokenChar(text_[pos_]))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // Expects pos_ on the opening quote, which the caller has peeked, and leaves it after the
    // closing one. Returns nothing when the text ends first or a control character other than tab
    // occurs.
    std::optional<std::string> quotedString()
    {
        std::string out;
        ++pos_; // the opening quote
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"')
                return out;
            // The character after a backslash is taken literally, so an escaped quote does not end
            // the string.
            if (c == '\\') {
                if (pos_ == text_.size())
                    return std::nullopt;
                c = text_[pos_++];
            }
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return std::nullopt;
            out.push_back(c);
        }
        return std::nullopt;
    }

    // Only a view: the header text must outlive the scanner, while the results are strings of
    // their own.
    std::string_view text_;
    std::size_t pos_ = 0;
};

// `name` must be in lower case: charsetOfContentType lowers the header's name, then compares
// exactly.
struct CharsetName {
    std::string_view name;
    Charset charset;
};

// The IANA character set registry's names and aliases of the three known sets.
constexpr CharsetName kCharsetNames[] = {
    {"utf-8", Charset::Utf8},           {"csutf8", Charset::Utf8},
    {"iso-8859-1", Charset::Latin1},    {"iso_8859-1:1987", Charset::Latin1},
    {"iso-ir-100", Charset::Latin1},    {"iso_8859-1", Charset::Latin1},
    {"latin1", Charset::Latin1},        {"l1", Charset::Latin1},
    {"ibm819", Charset::Latin1},        {"cp819", Charset::Latin1},
    {"csisolatin1", Charset::Latin1},   {"us-ascii", Charset::Ascii},
    {"iso-ir-6", Charset::Ascii},       {"ansi_x3.4-1968", Charset::Ascii},
    {"ansi_x3.4-1986", Charset::Ascii}, {"iso_646.irv:1991", Charset::Ascii},
    {"iso646-us", Charset::Ascii},      {"us", Charset::Ascii},
    {"ibm367", Charset::Ascii},         {"cp367", Charset::Ascii},
    {"csascii", Charset::Ascii},
};

} // namespace

Result<Charset> charsetOfContentType(std::optional<std::string_view> contentType)
{
    if (!contentType)
        return Charset::Latin1;
    auto parameter = MediaTypeScanner(*contentType).charsetParameter();
    if (!parameter)
        return Failure{parameter.error()};
    if (!parameter.value())
        return Charset::Latin1;
    const std::string name = asciiLowered(*parameter.value());
    for (const auto &known : kCharsetNames)
        if (known.name == name)
            return known.charset;
    return Charset::Latin1;
}

Result<std::string> decodeText(std::string_view bytes, Charset charset)
{
    switch (charset) {
    case Charset::Utf8:
        if (auto bad = firstInvalidUtf8(bytes))
            return Failure{"body is not valid UTF-8 (at byte " + std::to_string(*bad) + ")"};
        return std::string(bytes);
    case Charset::Ascii:
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (static_cast<unsigned char>(bytes[i]) >= 0x80)
                return Failure{"body is not valid US-ASCII (at byte " + std::to_string(i) + ")"};
        return std::string(bytes);
    case Charset::Latin1:
        break;
    }
    // A Latin-1 byte is the code point of the same number, so from 0x80 up it takes two UTF-8
    // bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<char>(0xc0 | (u >> 6)));
            out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
        }
    }
    return out;
}

Result<std::string> decodeBody(std::optional<std::string_view> contentType, std::string_view body)
{
    auto charset = charsetOfContentType(contentType);
    if (!charset)
        return Failure{charset.error()};
    return decodeText(body, charset.value());
}

// A negative appBuildNumber is below every unsigned build and is tested before the cast, which
// would wrap it to a huge number.
Result<bool> manifestAnnouncesNewerBuild(std::string_view text, int appBuildNumber)
{
    // With exceptions off, a parse error yields a discarded value, tested next.
    const auto manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded())
        return Failure{"manifest is not valid JSON"};
    if (!manifest.is_object())
        return Failure{std::string("manifest is a JSON ") + manifest.type_name() + ", not an object"};
    const auto build = manifest.find("build");
    if (build == manifest.end())
        return Failure{"manifest has no \"build\" member"};
    if (!build->is_number())
        return Failure{std::string("manifest \"build\" is a ") + build->type_name() + ", not a number"};
    // Compared in the number's own kind, so that large integers keep their exact value.
    if (build->is_number_unsigned())
        return appBuildNumber < 0 || build->get<std::uint64_t>() > static_cast<std::uint64_t>(appBuildNumber);
    // is_number_integer is true for unsigned values too, so those had to be handled above; what is
    // left was written with a minus sign.
    if (build->is_number_integer())
        return build->get<std::int64_t>() > appBuildNumber;
    // Fractions, exponents and integers beyond 64 bits arrive as doubles; 12.5 is newer than 12.
    return build->get<double>() > static_cast<double>(appBuildNumber);
}

} // namespace rolvane
