#include "wire/replies.h"

#include <gtest/gtest.h>

using namespace rolvane;

TEST(RoleListReply, PayloadNamesInReplyOrder)
{
    auto r = parseRoleListReply(R"({"payload":{"Owner":1,"Admin":{"x":[1,2]},"":null,"None":"n"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->isError);
    EXPECT_EQ(r->roles, (std::vector<std::string>{"Owner", "Admin", "", "None"}));
    auto empty = parseRoleListReply(R"({"payload":{}})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->roles.empty());
}

TEST(RoleListReply, ErrorWinsOverPayload)
{
    auto r = parseRoleListReply(R"({"payload":{"A":1},"error":"db down"})");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->isError);
    EXPECT_EQ(r->error, "db down");
}

TEST(RoleListReply, Failures)
{
    for (const std::string text :
         {std::string(), std::string("not json"), std::string("[1,2]"), std::string("\"x\""),
          std::string("null"), std::string("42"), std::string(R"({"error":null})"),
          std::string(R"({"error":5})"), std::string(R"({})"), std::string(R"({"payload":[]})"),
          std::string(R"({"payload":"A"})"),
          // A NUL or leading zeros: the parser would stop at them and take the text before.
          std::string(R"({"payload":{"A":1}})") + '\0' + "garbage",
          std::string(R"({"payload":{"A":1}})") + '\0', std::string(R"({"payload":{"A":01}})"),
          std::string(R"({"payload":{"A":-00}})")})
        EXPECT_FALSE(parseRoleListReply(text).ok()) << text;
}

TEST(RoleListReply, DeepNestingDoesNotCrash)
{
    std::string deep = R"({"payload":{"A":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    auto r = parseRoleListReply(deep);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->roles, std::vector<std::string>{"A"});
}

TEST(AssignmentReply, ErrorOnlyForObjectsWithError)
{
    const struct {
        std::string text;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"payload":{"x@steam":"Admin"}})", std::nullopt},
        {"not json", std::nullopt},
        {R"(["error"])", std::nullopt},
        {"", std::nullopt},
        {R"({"error":"unknown role"})", "unknown role"},
        {R"({"error":{"code":7}})", R"({"code":7})"},
        {R"({"error":null})", "null"},
        {R"({"payload":1,"error":"x"})", "x"},
        {R"({"error":"a\"b\u00e9"})", "a\"b\u00e9"},
        // Not a string: its compact JSON text, members in the order they came.
        {R"({ "error" : { "z" : [ 1 , 2.5 , -3 , "x\n" , null , true ] , "a" : { } , "e" : [ ] } })",
         R"({"z":[1,2.5,-3,"x\n",null,true],"a":{},"e":[]})"},
        {R"({"error":1.0})", "1.0"},
        {R"({"error":18446744073709551615})", "18446744073709551615"},
        {std::string(R"({"error":"x"})") + '\0' + "garbage", std::nullopt},
        {R"({"error":01})", std::nullopt},
        {R"({"error":"01","n":0.5e-07})", "01"},
        {R"({"error":[[],[[]],{"k":[{}]}]})", R"([[],[[]],{"k":[{}]}])"},
        // Only the top-level member, and the last one of its name.
        {R"({"payload":{"error":"inner"}})", std::nullopt},
        {R"({"error":{"a":1},"error":"later"})", "later"},
        {R"({"error":"first","x":{"error":2},"error":{"b":[2]}})", R"({"b":[2]})"},
        {R"({"error":"x")", std::nullopt},
        {R"("error")", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(assignmentReplyError(c.text), c.error) << c.text;
    // Nesting is shown up to 64 levels and described beyond, at any depth without a crash.
    const auto nested = [](std::size_t levels) {
        return std::string(levels - 1, '[') + "0" + std::string(levels - 1, ']');
    };
    EXPECT_EQ(assignmentReplyError(R"({"error":)" + nested(64) + "}"), nested(64));
    for (std::size_t levels : {65, 1000000})
        EXPECT_EQ(assignmentReplyError(R"({"error":)" + nested(levels) + "}"),
                  std::optional<std::string>("(an error value nested too deeply to show)"))
            << levels;
}

TEST(RoleListReply, LimitsKeepTheFirstShortNamesAndCountTheRest)
{
    const struct {
        const char *text;
        RoleListLimits limits;
        std::vector<std::string> roles;
        std::size_t tooLong, pastLimit;
    } cases[] = {
        {R"({"payload":{"A":1,"B":1,"C":1,"D":1}})", {2, 10}, {"A", "B"}, 0, 2},
        // A name given twice is neither kept twice nor counted as left out.
        {R"({"payload":{"A":1,"B":1,"A":1,"C":1}})", {2, 10}, {"A", "B"}, 0, 1},
        // Too long names do not take a place; the length counts UTF-16 units, as the window does.
        {R"({"payload":{"Long":1,"ab":1,"éé":1,"😀":1,"😀x":1}})", {5, 2}, {"ab", "éé", "😀"}, 2, 0},
        // The last payload counts, with its own counts.
        {R"({"payload":{"Long":1,"A":1,"B":1},"payload":{"C":1}})", {1, 2}, {"C"}, 0, 0},
    };
    for (const auto &c : cases) {
        auto r = parseRoleListReply(c.text, c.limits);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r->roles, c.roles) << c.text;
        EXPECT_EQ(r->tooLong, c.tooLong) << c.text;
        EXPECT_EQ(r->pastLimit, c.pastLimit) << c.text;
    }
}

TEST(RoleListReply, ReadAsTheDocumentWouldBe)
{
    const struct {
        const char *text;
        std::vector<std::string> roles;
    } cases[] = {
        // A name given twice keeps its first place.
        {R"({"payload":{"A":1,"B":2,"A":3}})", {"A", "B"}},
        // The last of duplicate members counts.
        {R"({"payload":{"A":1},"payload":{"B":1,"C":1}})", {"B", "C"}},
        // Names inside the values are not roles.
        {R"({"payload":{"A":{"B":{"C":1}},"D":[{"E":1}]},"x":{"F":1}})", {"A", "D"}},
        {R"({"x":{"payload":{"A":1}},"payload":{"B":1}})", {"B"}},
    };
    for (const auto &c : cases) {
        auto r = parseRoleListReply(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_FALSE(r->isError) << c.text;
        EXPECT_EQ(r->roles, c.roles) << c.text;
    }
    auto lastError = parseRoleListReply(R"({"error":"first","error":"second"})");
    ASSERT_TRUE(lastError.ok());
    EXPECT_EQ(lastError->error, "second");
    EXPECT_FALSE(parseRoleListReply(R"({"error":"text","error":{}})").ok());
    EXPECT_FALSE(parseRoleListReply(R"({"payload":{"A":1}} trailing)").ok());
}
