// What the updater remembers and where: the local folders per platform, the state's round trip,
// atomic replacement, and an administrator's policy.

#include "files.h"
#include "local_dirs.h"
#include "update/update_policy.h"
#include "update_state.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;

// The cases' absolute paths start with '/'; on Windows a drive makes them absolute.
std::string rooted(const std::string &path)
{
#ifdef _WIN32
    // "/s" becomes "C:/s", while a relative value such as "s" passes through unchanged, so the
    // case about relative folders stays relative on Windows too.
    return path.starts_with('/') ? "C:" + path : path;
#else
    return path;
#endif
}

// Stands in for the process environment. The lambda captures its own copy of the map, so the
// result stays usable after the argument is gone. A name that isn't in the map gives nullopt, not
// an empty path.
Environment environmentOf(std::map<std::string, std::string> values)
{
    return [values](const char *name) -> std::optional<fs::path> {
        const auto found = values.find(name);
        if (found == values.end())
            return std::nullopt;
        return fs::path(rooted(found->second));
    };
}

// The system is an argument of stateDir and stagingDir, so the Linux and the Windows rules both
// run on whichever host builds the tests.
TEST(LocalDirs, PerPlatformAndVariables)
{
    const struct {
        const char *name;
        DirOs os;
        std::map<std::string, std::string> environment;
        const char *state; // nullptr: no folder
        // Null together with state: the loop looks only at state to decide that both calls must
        // fail.
        const char *staging;
    } cases[] = {
        {"xdg",
         DirOs::Linux,
         {{"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}},
         "/s/rolvane/updater",
         "/c/rolvane/updater"},
        {"home",
         DirOs::Linux,
         {{"HOME", "/h"}},
         "/h/.local/state/rolvane/updater",
         "/h/.cache/rolvane/updater"},
        {"relative xdg ignored",
         DirOs::Linux,
         {{"XDG_STATE_HOME", "s"}, {"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}},
         "/h/.local/state/rolvane/updater",
         "/h/.cache/rolvane/updater"},
        {"no home", DirOs::Linux, {}, nullptr, nullptr},
        {"windows",
         DirOs::Windows,
         {{"LOCALAPPDATA", "/L"}, {"HOME", "/h"}},
         "/L/Rolvane/updater",
         "/L/Rolvane/updater/staging"},
        {"windows without LOCALAPPDATA", DirOs::Windows, {{"HOME", "/h"}}, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto environment = environmentOf(c.environment);
        const auto state = stateDir(c.os, environment);
        const auto staging = stagingDir(c.os, environment);
        // There is no expected path to build here, and fs::path must not be given a null pointer,
        // so the case ends after checking that both results are errors.
        if (!c.state) {
            EXPECT_FALSE(state);
            EXPECT_FALSE(staging);
            continue;
        }
        // ASSERT rather than EXPECT, because value() below needs a result that holds a path.
        ASSERT_TRUE(state) << state.error();
        ASSERT_TRUE(staging) << staging.error();
        EXPECT_EQ(state.value().lexically_normal(), fs::path(rooted(c.state)).make_preferred());
        EXPECT_EQ(staging.value().lexically_normal(), fs::path(rooted(c.staging)).make_preferred());
    }
}

// Gives each test its own path under the temporary folder, and removes whatever the test put
// there.
class StateFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the name is chosen here; the folder isn't created. Tests rely on that to start from
        // a first run, and those that need a folder make it themselves or through a write.
        dir_ = fs::temp_directory_path() / ("rolvane-state-" + std::to_string(std::random_device()()));
    }
    // remove_all does not fail on a path that was never created, so a test may end without having
    // written anything.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(StateFolder, RoundTripAndFirstRun)
{
    // The folder doesn't exist yet. That is a first run, not an error, and it loads as build 0
    // with no failed builds.
    const auto empty = loadUpdateState(dir_);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->highestAccepted, 0);
    EXPECT_TRUE(empty->failedBuilds.empty());

    UpdateState state;
    state.highestAccepted = 12;
    // One failed build lies below the highest accepted one and one above it, so a save or load
    // that dropped either side would show.
    state.failedBuilds = {11, 13};
    // The first save also has to create the folder.
    ASSERT_TRUE(saveUpdateState(dir_, state));
    const auto loaded = loadUpdateState(dir_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->highestAccepted, 12);
    EXPECT_EQ(loaded->failedBuilds, (std::set<std::int64_t>{11, 13}));

    // Saving over an existing record must replace it; the count below would also catch a temporary
    // file left beside it.
    state.highestAccepted = 14;
    ASSERT_TRUE(saveUpdateState(dir_, state));
    EXPECT_EQ(loadUpdateState(dir_)->highestAccepted, 14);
    // Nothing but the state itself is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Only a missing record counts as a first run. One that is there but unreadable must give an
// error, since falling back to the defaults would set highestAccepted to 0 again.
TEST_F(StateFolder, AnAlteredRecordIsRefusedNotForgotten)
{
    // In order: an empty file, cut-off JSON, the wrong top-level type, a string for the number, a
    // missing member, and a list element of the wrong type.
    for (const char *content :
         {"", "{", "[]", R"({"highestAccepted": "12", "failedBuilds": []})", R"({"highestAccepted": 12})",
          R"({"highestAccepted": 12, "failedBuilds": ["x"]})"}) {
        // The name must be the one loadUpdateState reads; under another name the load would see a
        // first run and succeed.
        ASSERT_TRUE(writeFileAtomically(dir_ / "state.json", content));
        const auto loaded = loadUpdateState(dir_);
        ASSERT_FALSE(loaded) << content;
        EXPECT_NE(loaded.error().find("record of accepted builds"), std::string::npos) << loaded.error();
    }
}

TEST_F(StateFolder, AtomicWriteReplacesWholeAndFailsInAFileForAFolder)
{
    // Folder "a" doesn't exist yet, so the write has to make its parents.
    ASSERT_TRUE(writeFileAtomically(dir_ / "a" / "f", "first, longer content"));
    // The new content is shorter on purpose. Written over the old bytes without truncation, the
    // file would read "second longer content".
    ASSERT_TRUE(writeFileAtomically(dir_ / "a" / "f", "second"));
    EXPECT_EQ(readWholeFile(dir_ / "a" / "f").value(), std::optional<std::string>("second"));
    // No "f.new" may remain next to the target once the write has succeeded.
    EXPECT_FALSE(fs::exists(dir_ / "a" / "f.new"));
    // A parent that is a file: no write, and a sentence.
    const auto refused = writeFileAtomically(dir_ / "a" / "f" / "g", "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("cannot be written"), std::string::npos);
}

// What the disk-space and install-folder refusals measure with, through each system's own calls.
TEST_F(StateFolder, FreeSpaceAndTheWriteProbe)
{
    // SetUp leaves the folder uncreated, and the checks below need a real one.
    fs::create_directories(dir_ / "a");
    const auto here = freeSpace(dir_ / "a");
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(*here, 0u);
    EXPECT_LE(*here, fs::space(dir_ / "a").capacity);
    // A folder not made yet is measured on the filesystem that will hold it.
    const auto later = freeSpace(dir_ / "a" / "not" / "yet");
    ASSERT_TRUE(later.has_value());
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number. The tolerance is 256 MiB.
    EXPECT_LT(*later > *here ? *later - *here : *here - *later, 256u * 1024 * 1024)
        << "the same filesystem, give or take what others write meanwhile";

    EXPECT_TRUE(canChangeFolder(dir_ / "a"));
    EXPECT_TRUE(fs::is_empty(dir_ / "a")) << "the probe is removed";
    EXPECT_FALSE(canChangeFolder(dir_ / "missing"));
    ASSERT_TRUE(writeFileAtomically(dir_ / "file", "x"));
    // The path exists but is a file, which must be refused just like a missing folder.
    EXPECT_FALSE(canChangeFolder(dir_ / "file"));
}

TEST(Policy, ReadsWhatAnAdministratorWrites)
{
    const struct {
        const char *text;
        // When false, the two expected values after it are not compared.
        bool ok;
        bool disabled;
        // nullopt means the policy names no highest build.
        std::optional<std::int64_t> highest;
    } cases[] = {
        {"{}", true, false, std::nullopt},
        {R"({"updates": "disabled"})", true, true, std::nullopt},
        {R"({"updates": "enabled", "highestBuild": 12})", true, false, 12},
        {R"({"highestBuild": 12})", true, false, 12},
        {R"({"updates": "off"})", false, false, std::nullopt},
        {R"({"updates": false})", false, false, std::nullopt},
        {R"({"highestBuild": "12"})", false, false, std::nullopt},
        {"updates=disabled", false, false, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto policy = parsePolicy(c.text);
        // Stops the test on a mismatch, because the lines below call error() or read the policy
        // depending on this outcome.
        ASSERT_EQ(policy.ok(), c.ok) << c.text;
        if (!c.ok) {
            // Bad JSON, an unknown word and a wrong type all give this same sentence.
            EXPECT_EQ(policy.error(), "The administrator's update policy is malformed.");
            continue;
        }
        EXPECT_EQ(policy->disabled, c.disabled) << c.text;
        EXPECT_EQ(policy->highestBuild, c.highest) << c.text;
    }
}

// Malformed content counts as not disabled here, although parsePolicy reports it as an error, so
// the tool still makes its check.
TEST_F(StateFolder, TheToolLeavesOutItsCheckOnlyWhenAPolicyTurnsUpdatesOff)
{
    const struct {
        const char *content; // nullptr: no policy file
        bool disabled;
    } cases[] = {
        {nullptr, false},
        {R"({"updates": "disabled"})", true},
        {R"({"updates": "enabled"})", false},
        {R"({"highestBuild": 9})", false},
        {"not json", false},
    };
    for (const auto &c : cases) {
        const fs::path policy = dir_ / "policy.json";
        // Clears the previous case's file, so the nullptr case really has none. Removing a missing
        // file is no error.
        fs::remove(policy);
        if (c.content) {
            ASSERT_TRUE(writeFileAtomically(policy, c.content));
        }
        EXPECT_EQ(updatesDisabledBy(policy.string().c_str()), c.disabled) << (c.content ? c.content : "none");
    }
}

#ifdef _WIN32
// The registry policy as an administrator (or Group Policy) writes it under HKLM; the key is made
// and removed by the test in wine's or the machine's registry.
TEST(Policy, TheRegistryKeyUnderPolicies)
{
    // One registry value to write; type decides whether text or number is used, and the other is
    // ignored.
    struct Value {
        const wchar_t *name;
        DWORD type;
        std::wstring text; // the string types
        DWORD number;      // REG_DWORD
    };
    const struct {
        const char *what;
        // Tells a key that doesn't exist from one that exists without values; both must read as no
        // policy.
        bool key;
        std::vector<Value> values;
        bool ok;
        bool disabled;
        std::optional<std::int64_t> highest;
    } cases[] = {
        {"no key", false, {}, true, false, std::nullopt},
        {"empty key", true, {}, true, false, std::nullopt},
        {"disabled", true, {{L"Updates", REG_SZ, L"disabled", 0}}, true, true, std::nullopt},
        {"enabled, pinned",
         true,
         {{L"Updates", REG_SZ, L"enabled", 0}, {L"HighestBuild", REG_DWORD, L"", 12}},
         true,
         false,
         12},
        {"another word", true, {{L"Updates", REG_SZ, L"off", 0}}, false, false, std::nullopt},
        {"a number for Updates", true, {{L"Updates", REG_DWORD, L"", 1}}, false, false, std::nullopt},
        {"an expandable string",
         true,
         {{L"Updates", REG_EXPAND_SZ, L"disabled", 0}},
         false,
         false,
         std::nullopt},
        {"a string for HighestBuild",
         true,
         {{L"HighestBuild", REG_SZ, L"12", 0}},
         false,
         false,
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what an earlier case or run left. The result is ignored because the key may not
        // exist. Create and delete name the same 64-bit view, so they reach the same key whatever
        // the process's bitness.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, windowsPolicyKey, KEY_WOW64_64KEY, 0);
        if (c.key) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, windowsPolicyKey, 0, nullptr, 0,
                                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            for (const auto &v : c.values) {
                // String sizes are in bytes and include the terminating null: "disabled" takes (8
                // + 1) * 2 = 18 bytes.
                if (v.type != REG_DWORD)
                    RegSetValueExW(key, v.name, 0, v.type, reinterpret_cast<const BYTE *>(v.text.c_str()),
                                   DWORD((v.text.size() + 1) * sizeof(wchar_t)));
                else
                    RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v.number),
                                   sizeof v.number);
            }
            // Closed before the next round, since Windows removes a deleted key only when its last
            // handle is closed.
            RegCloseKey(key);
        }
        const auto policy = readPolicyRegistry();
        ASSERT_EQ(policy.ok(), c.ok);
        // As with the file, a malformed registry policy does not count as disabled.
        EXPECT_EQ(updatesDisabledByRegistry(), c.ok && c.disabled);
        if (!c.ok) {
            EXPECT_EQ(policy.error(), "The administrator's update policy is malformed.");
            continue;
        }
        EXPECT_EQ(policy->disabled, c.disabled);
        EXPECT_EQ(policy->highestBuild, c.highest);
    }
    // The loop deletes only before each case, so the last case's key is removed here.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, windowsPolicyKey, KEY_WOW64_64KEY, 0);
}
#endif

} // namespace
} // namespace rolvane::updater
