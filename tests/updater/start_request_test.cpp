// The requests an elevated run of the updater sends to the user's run, read there as hostile input:
// only a program inside the install folder, only plainly named variables.

#include "start_request.h"

#include <gtest/gtest.h>

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Sends requests and answers through their encoder and decoder and expects the same values back,
// then gives the decoders handwritten JSON that they must refuse. The install folder is passed to
// decodeStartRequest by the caller and is not part of the message, so a request cannot choose the
// folder it is measured against.
const fs::path install = "C:\\Program Files\\Rolvane";
// The same folder as it is written inside a JSON string, where each backslash is doubled.
const std::string installText = "C:\\\\Program Files\\\\Rolvane";
#else
const fs::path install = "/opt/Rolvane";
const std::string installText = "/opt/Rolvane";
#endif

TEST(StartRequest, WhatTheElevatedRunAsksForIsWhatTheUsersRunStarts)
{
    const StartRequest request{install / "rolvane.exe", {{"ROLVANE_HEALTH_MARKER", "C:\\state\\started-10"}}};
    const auto decoded = decodeStartRequest(encodeStartRequest(request), install);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->program, request.program);
    EXPECT_EQ(decoded->environment, request.environment);

    EXPECT_EQ(decodeStartAnswer(encodeStartAnswer(long(4242))).value(), 4242);
    EXPECT_EQ(decodeStartAnswer(encodeStartAnswer(Result<long>(Failure{"cannot start"}))).error(),
              "cannot start");
}

TEST(StartRequest, AnythingButAPlainProgramInsideTheInstallFolderIsRefused)
{
    // The first row shares all the letters of the install path but names a folder beside it, so
    // comparing the texts' beginnings would let it in. Rows about the path keep the default empty
    // environment, and rows about variables use an acceptable program, so each has one reason to
    // be refused.
    const struct {
        const char *name;
        std::string program; // JSON string contents
        std::string environment = "[]";
    } cases[] = {
        {"outside the install folder", installText + "-evil/rolvane.exe"},
        {"up and out again", installText + "/../cmd.exe"},
        {"the install folder itself", installText},
        {"a relative path", "rolvane.exe"},
        {"a stream of the tool", installText + "/rolvane.exe:payload"},
        {"a NUL in the path", installText + "/rolvane.exe\\u0000.txt"},
        {"a variable with = in its name", installText + "/rolvane.exe", R"([["PATH=x", "y"]])"},
        {"an empty variable name", installText + "/rolvane.exe", R"([["", "y"]])"},
        {"a NUL in a value", installText + "/rolvane.exe", R"([["A", "x\u0000y"]])"},
        {"a variable that is not a pair", installText + "/rolvane.exe", R"([["A"]])"},
        {"a number for a value", installText + "/rolvane.exe", R"([["A", 1]])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes =
            R"({"program": ")" + c.program + R"(", "environment": )" + c.environment + "}";
        EXPECT_FALSE(decodeStartRequest(bytes, install));
    }
    for (const std::string bytes :
         {"", "not json", "[]", R"({"program": 1, "environment": []})", R"({"program": "x"})"})
        EXPECT_FALSE(decodeStartRequest(bytes, install)) << bytes;
    EXPECT_FALSE(decodeStartRequest(std::string(maxStartMessage + 1, ' '), install));
    // An answer needs a positive number as its pid or a text as its error; zero and the text "12"
    // are no process ids.
    for (const std::string bytes : {"", "{}", R"({"pid": 0})", R"({"pid": "12"})", R"({"error": 3})"})
        EXPECT_FALSE(decodeStartAnswer(bytes)) << bytes;
}

} // namespace
} // namespace rolvane::updater
