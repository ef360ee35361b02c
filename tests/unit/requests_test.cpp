/*
 * Pins the exact bytes of the role list, role assignment and error texts, so that a change in
 * spacing, member order or escaping shows up.
 */
#include "wire/requests.h"

#include <gtest/gtest.h>

using namespace rolvane;

TEST(Requests, RolesIsExactly13Bytes)
{
    EXPECT_EQ(rolesRequestText(), R"({"NetCode":1})");
}

TEST(Requests, AssignmentIsCompactOrderedAndEscaped)
{
    const struct {
        std::string id, role, expected;
    } cases[] = {
        {"76561198000000000@steam", "Admin",
         R"({"NetCode":3,"payload":{"76561198000000000@steam":"Admin"}})"},
        {R"(a"b\c@discord)", "Mod \"x\"", R"({"NetCode":3,"payload":{"a\"b\\c@discord":"Mod \"x\""}})"},
        {"t\tn\nc\x01@steam", "\x1f", R"({"NetCode":3,"payload":{"t\tn\nc\u0001@steam":"\u001f"}})"},
        {"Jérôme😀@Northwood", "Ünïcode", "{\"NetCode\":3,\"payload\":{\"Jérôme😀@Northwood\":\"Ünïcode\"}}"},
        {"/slash@steam", "None", R"({"NetCode":3,"payload":{"/slash@steam":"None"}})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(assignmentRequestText({{c.id, c.role}}), c.expected);
}

TEST(Requests, ErrorObjectEscapesItsDescription)
{
    EXPECT_EQ(errorObjectText("refused \"x\"\n"), R"({"error":"refused \"x\"\n"})");
}
