// Reading the manifest: the charset of the Content-Type, the text, and the build decision.

#include "update/manifest.h"

#include <gtest/gtest.h>

using namespace rolvane;

namespace {

// nullopt stands for a reply without the header, which is valid and means ISO-8859-1; an empty
// header is a different case and fails below.
struct CharsetCase {
    std::optional<std::string> contentType;
    Charset expected;
};

} // namespace

TEST(ContentTypeCharset, NamesAliasesAndDefaults)
{
    // In the case with name=, the quoted value runs past the escaped quote, so the semicolon and
    // the charset=us-ascii inside it belong to the name, and the parameter after it decides:
    // UTF-8. ISO_8859-1:1987 is quoted because a colon may not stand in a bare token.
    const CharsetCase cases[] = {
        {std::nullopt, Charset::Latin1},
        {"application/json", Charset::Latin1},
        {"application/json; charset=utf-8", Charset::Utf8},
        {"application/json;charset=UTF-8", Charset::Utf8},
        {"text/plain; CHARSET=\"Utf-8\"", Charset::Utf8},
        {"text/plain; charset=csUTF8", Charset::Utf8},
        {"text/plain; charset=ISO-8859-1", Charset::Latin1},
        {"text/plain; charset=latin1", Charset::Latin1},
        {"text/plain; charset=\"ISO_8859-1:1987\"", Charset::Latin1},
        {"text/plain; charset=cp819", Charset::Latin1},
        {"text/plain; charset=US-ASCII", Charset::Ascii},
        {"text/plain; charset=us", Charset::Ascii},
        {"text/plain; charset=ANSI_X3.4-1968", Charset::Ascii},
        {"text/plain; charset=iso646-us", Charset::Ascii},
        {"text/plain; charset=csASCII", Charset::Ascii},
        // Unknown names, and names that are not IANA's, fall back to ISO-8859-1.
        {"text/plain; charset=koi8-r", Charset::Latin1},
        {"text/plain; charset=utf8", Charset::Latin1},
        {"text/plain; charset=\"\"", Charset::Latin1},
        // Whitespace around separators, other parameters, and the last charset wins.
        {"  text/plain ;format=flowed ; charset=utf-8  ", Charset::Utf8},
        {"text/plain; charset=us-ascii; charset=utf-8", Charset::Utf8},
        {"text/plain; name=\"a;charset=us-ascii\\\"\"; charset=utf-8", Charset::Utf8},
        // Parameters may be left out: a trailing ";", empty ones between semicolons, with or
        // without whitespace, before and after the charset.
        {"application/json;", Charset::Latin1},
        {"application/json ; ", Charset::Latin1},
        {"application/json;;", Charset::Latin1},
        {"application/json; ;\t; ", Charset::Latin1},
        {"application/json;charset=utf-8;", Charset::Utf8},
        {"application/json; charset=utf-8 ;", Charset::Utf8},
        {"application/json;;charset=utf-8", Charset::Utf8},
        {"application/json; ; charset=\"utf-8\" ; ;", Charset::Utf8},
        {"text/plain;;format=flowed;;charset=us-ascii;", Charset::Ascii},
    };
    for (const auto &c : cases) {
        auto charset = charsetOfContentType(c.contentType);
        // ASSERT ends the test at the first header that fails, so value() is only read from a
        // success.
        ASSERT_TRUE(charset.ok()) << c.contentType.value_or("(none)") << ": " << charset.error();
        EXPECT_EQ(charset.value(), c.expected) << c.contentType.value_or("(none)");
    }
}

TEST(ContentTypeCharset, NotAMediaTypeFails)
{
    // A parameter may be left out, but one that is begun needs a name, an equals sign and a value:
    // "; ;" passes above and "; =utf-8" fails here. iso_8859-1:1987 fails without the quotes that
    // it has above.
    for (const char *header :
         {"", "   ", "json", "application/", "/json", "application json", "application/json; charset",
          "application/json; charset=", "application/json;=", "application/json; ;charset",
          "application/json;; =utf-8", ";", "application/json;charset=utf-8;;x", "application/json; =utf-8",
          "application/json; charset=\"utf-8", "application/json, text/plain",
          "application/json; charset=utf 8", "text/plain; charset=\"a\x01\"",
          "text/plain; charset=iso_8859-1:1987"}) {
        auto charset = charsetOfContentType(std::string_view(header));
        EXPECT_FALSE(charset.ok()) << '"' << header << '"';
        if (!charset.ok()) {
            EXPECT_NE(charset.error().find("not a media type"), std::string::npos) << charset.error();
        }
    }
}

TEST(BodyText, DecodedByCharset)
{
    struct Case {
        std::string bytes;
        Charset charset;
        std::optional<std::string> text; // nothing: fails
    };
    // ISO-8859-1 maps a byte to the code point of the same value, and the result is UTF-8: 0xE9
    // becomes U+00E9, written C3 A9. Under UTF-8 the same byte opens a three-byte sequence that
    // the following r breaks. The case with the zero byte gives its lengths, 4 in and 6 out, since
    // a bare literal would end at the zero.
    const Case cases[] = {
        {"{\"build\":10}", Charset::Utf8, "{\"build\":10}"},
        {"J\xc3\xa9r\xc3\xb4me", Charset::Utf8, "J\xc3\xa9r\xc3\xb4me"},
        {"J\xe9r\xf4me", Charset::Utf8, std::nullopt},
        {"\xc0\xaf", Charset::Utf8, std::nullopt}, // overlong
        {"J\xe9r\xf4me", Charset::Latin1, "J\xc3\xa9r\xc3\xb4me"},
        // UTF-8 read as ISO-8859-1: every byte is a character of its own.
        {"\xc3\xa9", Charset::Latin1, "\xc3\x83\xc2\xa9"},
        {std::string("\x00\x7f\x80\xff", 4), Charset::Latin1, std::string("\x00\x7f\xc2\x80\xc3\xbf", 6)},
        {"plain", Charset::Ascii, "plain"},
        {"caf\xe9", Charset::Ascii, std::nullopt},
        {"caf\xc3\xa9", Charset::Ascii, std::nullopt},
        {"", Charset::Ascii, ""},
    };
    for (const auto &c : cases) {
        auto text = decodeText(c.bytes, c.charset);
        EXPECT_EQ(text.ok(), c.text.has_value()) << c.bytes;
        if (text.ok() && c.text) {
            EXPECT_EQ(text.value(), *c.text) << c.bytes;
        }
    }
}

TEST(BodyText, HeaderAndBodyTogether)
{
    // The same body is decoded under several headers: byte 0xE9 before a quote is a letter in
    // ISO-8859-1 but a broken sequence in UTF-8, so the header decides between success and
    // failure.
    auto latin1 = decodeBody("application/json; charset=iso-8859-1", "{\"n\":\"\xe9\",\"build\":10}");
    ASSERT_TRUE(latin1.ok()) << latin1.error();
    EXPECT_EQ(latin1.value(), "{\"n\":\"\xc3\xa9\",\"build\":10}");
    auto declaredUtf8 = decodeBody("application/json; charset=utf-8", "{\"n\":\"\xe9\",\"build\":10}");
    EXPECT_FALSE(declaredUtf8.ok());
    // The body is plain ASCII and would decode under all three charsets, so only the header can
    // cause this failure.
    auto malformedHeader = decodeBody("application/json; charset", "{\"build\":10}");
    EXPECT_FALSE(malformedHeader.ok());
    // The trailing semicolon adds no parameter, so the missing charset still means ISO-8859-1.
    auto emptyParameter = decodeBody("application/json;", "{\"n\":\"\xe9\",\"build\":10}");
    ASSERT_TRUE(emptyParameter.ok()) << emptyParameter.error();
    EXPECT_EQ(emptyParameter.value(), "{\"n\":\"\xc3\xa9\",\"build\":10}");
}

TEST(ManifestDecision, NewerBuildIsStrictlyGreater)
{
    struct Case {
        const char *manifest;
        bool newer;
    };
    // The current build is 9, and the announced number is not cut to an integer: 9.5 and 9.000001
    // are newer, 9.0 is not. 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer, and
    // must not wrap to -1. Only the top-level member counts: the nested build 1 would give false.
    const Case cases[] = {
        {R"({"build": 10})", true},
        {R"({"build": 9})", false},
        {R"({"build": 9.5})", true},
        {R"({"build": 9.0})", false},
        {R"({"build": 9.000001})", true},
        {R"({"build": 0.95e1})", true},
        {R"({"build": 1e1})", true},
        {R"({"build": -1})", false},
        {R"({"build": 0})", false},
        {R"({"build": -0.0})", false},
        {R"({"build": 18446744073709551615})", true},
        {R"({"build": -9223372036854775808})", false},
        {R"({"build": 11, "notes": "fixes", "url": null, "x": [1, {}]})", true},
        {R"({"notes": {"build": 1}, "build": 10})", true},
        {R"({"build": 8, "build": 10})", true}, // the last of duplicate members counts
        {" \n{\"build\":10}\n ", true},
    };
    for (const auto &c : cases) {
        auto newer = manifestAnnouncesNewerBuild(c.manifest, 9);
        ASSERT_TRUE(newer.ok()) << c.manifest << ": " << newer.error();
        EXPECT_EQ(newer.value(), c.newer) << c.manifest;
    }
}

TEST(ManifestDecision, ComparesWithTheGivenBuildNumber)
{
    // Equal builds are not newer, and a negative current build is compared like any number: 0 > -1
    // holds, -2 > -1 does not. A fixed 9 in place of the argument would fail the first three
    // lines.
    EXPECT_FALSE(manifestAnnouncesNewerBuild(R"({"build": 10})", 10).value());
    EXPECT_TRUE(manifestAnnouncesNewerBuild(R"({"build": 0})", -1).value());
    EXPECT_TRUE(manifestAnnouncesNewerBuild(R"({"build": 5})", -1).value());
    EXPECT_FALSE(manifestAnnouncesNewerBuild(R"({"build": -2})", -1).value());
}

TEST(ManifestDecision, Failures)
{
    struct Case {
        std::string manifest;
        const char *reason;
    };
    // Member names are case-sensitive, so Build does not count, and a number in quotes is not
    // converted. The last manifest nests 100000 arrays: parsing has to get through it without
    // running out of stack and still name the top-level type.
    const Case cases[] = {
        {"", "not valid JSON"},
        {"<html><body>404 Not Found</body></html>", "not valid JSON"},
        {R"({"build": 10)", "not valid JSON"},
        {R"({"build": 10} trailing)", "not valid JSON"},
        {"[10]", "array"},
        {R"("build")", "string"},
        {"10", "number"},
        {"true", "boolean"},
        {"null", "null"},
        {"{}", "no \"build\""},
        {R"({"Build": 10})", "no \"build\""},
        {R"({"build": "10"})", "string, not a number"},
        {R"({"build": null})", "null, not a number"},
        {R"({"build": true})", "boolean, not a number"},
        {R"({"build": [10]})", "array, not a number"},
        {R"({"build": {"n": 10}})", "object, not a number"},
        {std::string(100000, '[') + std::string(100000, ']'), "array"},
    };
    for (const auto &c : cases) {
        auto newer = manifestAnnouncesNewerBuild(c.manifest, 9);
        // The cut to 40 characters keeps the 200000-character manifest out of the failure message.
        ASSERT_FALSE(newer.ok()) << c.manifest.substr(0, 40);
        EXPECT_NE(newer.error().find(c.reason), std::string::npos) << newer.error();
    }
}
