// The real updater (`updater_for_test`) on an install folder that only an administrator may change,
// as under Program Files: it asks once to run as one, and the run as the administrator has the tool
// started by the run that asked, so that the tool comes back as the user. Under wine, against the
// release server beside it (wine_download_test.sh), with a manifest signed by the key that build
// trusts. Wine runs every program as an administrator and starts a "runas" program without asking:
// that build takes the install folder as unchangeable to a run that is not elevated, and declines
// the elevation when the test says so; which process started the tool tells the user's run from
// the elevated one.

#include "files.h"
#include "programs.h"
#include "sha256.h"
#include "test_signer.h"
#include "wait_for.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <windows.h>

#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <map>
#include <sstream>

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitFor;

std::string readText(const fs::path &path)
{
    return readWholeFile(path).value().value_or("<none>");
}

void writeText(const fs::path &path, const std::string &text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every folder and file under `root` with the SHA-256 of its bytes.
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        entries[fs::relative(entry.path(), root).string()] =
            entry.is_directory() ? "<folder>" : sha256Hex(readText(entry.path()));
    return entries;
}

std::string lastLine(const fs::path &path)
{
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        last = line;
    return last;
}

std::size_t count(const std::string &text, const std::string &part)
{
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// Starts `program` with no arguments and this environment, with `extra` laid over it.
PROCESS_INFORMATION start(const fs::path &program, const std::vector<std::string> &extra)
{
    const auto nameOf = [](const std::wstring &entry) {
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        for (auto &c : name)
            c = wchar_t(towupper(c));
        return name;
    };
    std::wstring block;
    if (wchar_t *ours = GetEnvironmentStringsW()) {
        for (const wchar_t *entry = ours; *entry; entry += wcslen(entry) + 1) {
            bool replaced = false;
            for (const auto &added : extra)
                replaced = replaced || nameOf(fs::path(added).wstring()) == nameOf(entry);
            if (!replaced)
                block += std::wstring(entry) + L'\0';
        }
        FreeEnvironmentStringsW(ours);
    }
    for (const auto &entry : extra)
        block += fs::path(entry).wstring() + L'\0';
    block += L'\0';
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info));
    CloseHandle(info.hThread);
    return info;
}

int finish(const PROCESS_INFORMATION &process)
{
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return int(code);
}

TEST(Elevation, TheToolComesBackAsTheUserWhateverTheElevationDoes)
{
    const char *releaseDir = std::getenv("ROLVANE_RELEASE_DIR"), *base = std::getenv("ROLVANE_RELEASE_BASE");
    ASSERT_TRUE(releaseDir && base) << "run by wine_download_test.sh, which starts the release server";
    // In Windows' form, as the image paths that processesRunningFrom compares it with.
    const fs::path dir = (fs::path(releaseDir) / "elevation").make_preferred();
    fs::remove_all(dir);

    // Build 10, signed with the key updater_for_test trusts.
    const std::string archive = readText(fs::path(ROLVANE_RELEASE_ARCHIVES) / "rolvane-10.tar.gz");
    writeText(fs::path(releaseDir) / "www" / "rolvane-10.tar.gz", archive);
    const std::string manifest = nlohmann::ordered_json{{"build", 10},
                                                        {"url", std::string(base) + "rolvane-10.tar.gz"},
                                                        {"size", archive.size()},
                                                        {"sha256", sha256Hex(archive)},
                                                        {"expires", "2099-01-01T00:00:00Z"},
                                                        {"notes", "Build ten."}}
                                     .dump(2) +
                                 "\n";
    writeText(fs::path(releaseDir) / "www" / "latest.json", manifest);
    writeText(fs::path(releaseDir) / "www" / "latest.json.minisig",
              test::TestSigner(ROLVANE_TEST_RELEASE_KEY).sign(manifest));

    const std::string refusal = " cannot be changed, so the update was not installed.";
    const struct {
        const char *name;
        const char *elevation; // ROLVANE_UPDATER_TEST_ELEVATION
        bool killAsker;        // the run that asked is killed while the elevated one waits for the tool
        int code;              // of the run that asked (-1: killed)
        int build;             // installed and started afterwards
        std::string said;      // in the log
    } cases[] = {
        {"declined", "declined", false, 1, 9, "The administrator's permission was not given."},
        {"accepted", "", false, 0, 10, "Build 10 is installed and running."},
        {"the elevated run cannot change it either", "unchangeable", false, 1, 9, refusal},
        {"the run that asked killed half-way", "", true, -1, 10,
         "as the user (its pipe cannot be opened (error 2)), so it runs as the administrator."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path caseDir = dir / std::to_string(&c - cases);
        const fs::path install = caseDir / "Program Files" / "Rolvane";
        fs::create_directories(install / "updater");
        fs::copy_file(ROLVANE_FAKE_TOOL, install / "rolvane.exe");
        writeText(install / "build.txt", "9\n");
        writeText(install / "data" / "roles.txt", "data of build 9\n");
        const fs::path toolLog = caseDir / "started.log", parents = caseDir / "parents.log";
        const fs::path log = caseDir / "user" / "Rolvane" / "updater" / "updater.log";
        const std::vector<std::string> environment = {
            "LOCALAPPDATA=" + (caseDir / "user").string(),
            "ROLVANE_UPDATER_INSTALL=" + install.string(),
            "ROLVANE_UPDATER_NO_WINDOW=1",
            "ROLVANE_TEST_MANIFEST_URL=" + std::string(base) + "latest.json",
            "ROLVANE_UPDATER_TEST_UNCHANGEABLE=" + install.string(),
            "ROLVANE_UPDATER_TEST_ELEVATION=" + std::string(c.elevation),
            "FAKE_TOOL_LOG=" + toolLog.string(),
            "FAKE_TOOL_PARENTS=" + parents.string(),
        };
        // Whatever this case leaves running (a failed one too) ends with it: a process left behind
        // would keep the output of the test's wine open.
        const struct EndAll {
            fs::path folder;
            ~EndAll()
            {
                for (const long pid : processesRunningFrom(folder))
                    killProcess(pid);
            }
        } endAll{caseDir};
        std::optional<long> oldTool;
        if (c.killAsker) {
            // Build 9 still runs: the elevated run waits for it after unpacking.
            writeText(install / "stays", "");
            const auto started = startProgram(install / "rolvane.exe", {{"FAKE_TOOL_LOG", toolLog.string()}});
            ASSERT_TRUE(started);
            oldTool = started.value();
        }
        const auto before = snapshot(caseDir / "Program Files");
        const auto requestsBefore = count(readText(fs::path(releaseDir) / "requests.log"), "latest.json");

        const auto asker = start(ROLVANE_UPDATER_FOR_TEST_EXE, environment);
        if (c.killAsker) {
            // The log, not the journal: reading the journal could keep the updater from replacing it.
            ASSERT_TRUE(waitFor(
                [&] { return readText(log).find("Waiting for Rolvane to close.") != std::string::npos; },
                60s))
                << readText(log);
            TerminateProcess(asker.hProcess, 1);
            finish(asker);
            killProcess(*oldTool);
            EXPECT_TRUE(waitFor(
                [&] { return readText(log).find("Build 10 is installed and running.") != std::string::npos; },
                60s))
                << readText(log);
        } else {
            EXPECT_EQ(finish(asker), c.code) << readText(log);
        }

        const std::string logText = readText(log);
        EXPECT_NE(logText.find("Changing " + install.string() +
                               " needs an administrator's permission; the updater asks for it."),
                  std::string::npos)
            << logText;
        EXPECT_NE(logText.find(c.said), std::string::npos) << logText;
        if (c.build == 9) {
            EXPECT_NE(logText.find("The install folder " + install.string() + refusal), std::string::npos)
                << logText;
        }
        // The tool is started once more, the build installed now.
        const std::string number = std::to_string(c.build);
        ASSERT_TRUE(waitFor([&] { return lastLine(parents).starts_with(number + " "); }))
            << readText(parents);
        const std::string last = lastLine(parents);
        const DWORD startedBy = DWORD(std::stoul(last.substr(last.find(' ') + 1)));
        if (c.killAsker) {
            EXPECT_NE(startedBy, asker.dwProcessId) << "the run that asked is gone";
        } else {
            EXPECT_EQ(startedBy, asker.dwProcessId) << "started by the user's run, not the elevated one";
        }
        EXPECT_EQ(count(readText(toolLog), number + "\n"), 1u) << readText(toolLog);

        EXPECT_EQ(readText(install / "build.txt"), number + "\n");
        if (c.build == 9) {
            EXPECT_EQ(snapshot(caseDir / "Program Files"), before);
            if (std::string(c.elevation) == "declined") {
                EXPECT_EQ(count(readText(fs::path(releaseDir) / "requests.log"), "latest.json"),
                          requestsBefore)
                    << "nothing is asked of the server";
            }
        } else {
            EXPECT_EQ(readText(install / "data" / "roles.txt"), "data of build 10\n");
        }
    }
}

} // namespace
} // namespace rolvane::updater
