/*
 * Checks which user IDs count as valid: exactly one @, followed by steam, discord or northwood in
 * upper or lower case, with even nothing or spaces allowed before it.
 */
#include "wire/user_id.h"

#include <gtest/gtest.h>

TEST(UserId, ValidationTable)
{
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"76561198000000000@steam", true},
        {"someone@discord", true},
        {"someone@northwood", true},
        {"x@STEAM", true},
        {"x@DiScOrD", true},
        {"@steam", true},          // empty id
        {" x@steam", true},        // leading space kept
        {"a b c@northwood", true}, // spaces inside the id
        {"Jérôme@steam", true},
        {"", false},
        {"nobody", false},
        {"x@steam ", false}, // space after the provider
        {"x@ steam", false}, // space before the provider
        {"x@steam@steam", false},
        {"x@@steam", false},
        {"x@", false},
        {"@", false},
        {"x@twitch", false},
        {"x@steamx", false},
        {"x@stea", false},
    };
    // The quotes around the text make a leading or trailing space visible in a failure message.
    for (const auto &c : cases)
        EXPECT_EQ(rolvane::isValidUserId(c.text), c.valid) << '"' << c.text << '"';
}
