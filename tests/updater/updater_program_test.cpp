// The real updater program, started as the tool starts it: with no arguments from
// <install>/updater/, against a release server on loopback (release_server.py) with the tests' CA.
// It is `updater_for_test`, the same program built with a key made for this build tree; the
// manifests are signed with that key by the real minisign, or with another key made here.

#include "files.h"
#include "release_server_process.h"
#include "sha256.h"
#include "test_signer.h"
#include "wait_for.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace rolvane::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitFor;

void writeFile(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path &path)
{
    return readWholeFile(path).value().value_or("<none>");
}

// Every folder and file under `root` with the SHA-256 of its bytes: what "byte-identical" compares.
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        const auto name = fs::relative(entry.path(), root).string();
        entries[name] = entry.is_directory() ? "<folder>" : sha256Hex(readFile(entry.path()));
    }
    return entries;
}

// Runs a program to its end with exactly `environment`, in `folder`; its exit code (-1 if it did
// not exit).
int run(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
        const fs::path &folder)
{
    std::vector<char *> argv, envp;
    for (const auto &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    for (const auto &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("rolvane-updater-" + std::to_string(std::random_device()()));
        // Every user may go through, so that the unprivileged run reaches the program.
        fs::create_directories(dir_ / "www");
        fs::permissions(dir_, fs::perms::all);
        install_ = dir_ / "apps" / "Rolvane";
        makeBuild(install_, 9);
        fs::copy_file(ROLVANE_UPDATER_FOR_TEST_EXE, install_ / "updater" / "updater");
        // What the updater writes as the user who runs it: its state, its staging and the log of
        // the stand-in tool it starts.
        fs::create_directories(dir_ / "user");
        fs::permissions(dir_ / "user", fs::perms::all);
        fs::copy_file(ROLVANE_UPDATER_CERT_DIR "/trusted-ca.pem", dir_ / "trusted-ca.pem");

        base_ = test::startReleaseServer(ROLVANE_RELEASE_SERVER, ROLVANE_UPDATER_CERT_DIR, dir_ / "www",
                                         dir_ / "requests.log", server_);
        ASSERT_FALSE(base_.empty()) << "the release server did not start";
    }
    void TearDown() override
    {
        test::stopReleaseServer(server_);
        fs::remove_all(dir_);
    }

    // A whole build of the stand-in tool, as a release folder holds it.
    static void makeBuild(const fs::path &folder, int build)
    {
        fs::create_directories(folder / "updater");
        fs::copy_file(ROLVANE_FAKE_TOOL, folder / "rolvane", fs::copy_options::overwrite_existing);
        writeFile(folder / "build.txt", std::to_string(build) + "\n");
        writeFile(folder / "data" / "roles.txt", "data of build " + std::to_string(build) + "\n");
    }

    // Publishes build 10 (archive and manifest); `change` adjusts the manifest, `sign` signs it
    // (by default the real minisign with the key this build's updater trusts).
    // `padding` incompressible bytes in data/padding.bin make build 10 that much larger.
    void publish(const std::function<void(nlohmann::ordered_json &)> &change,
                 const std::function<std::string(const std::string &)> &sign, std::size_t padding = 0)
    {
        const fs::path folder = dir_ / "release-10", archive = dir_ / "www" / "rolvane-10.tar.gz";
        fs::remove_all(folder);
        makeBuild(folder, 10);
        fs::copy_file(ROLVANE_UPDATER_FOR_TEST_EXE, folder / "updater" / "updater");
        if (padding > 0) {
            std::mt19937 random(7);
            std::string bytes(padding, '\0');
            for (auto &byte : bytes)
                byte = char(random());
            writeFile(folder / "data" / "padding.bin", bytes);
        }
        ASSERT_EQ(run({"/bin/tar", "--format=ustar", "-czf", archive.string(), "-C", folder.string(), "."},
                      {"PATH=/usr/bin:/bin"}, dir_),
                  0);
        const std::string bytes = readFile(archive);
        nlohmann::ordered_json manifest = {{"build", 10},
                                           {"url", base_ + "rolvane-10.tar.gz"},
                                           {"size", bytes.size()},
                                           {"sha256", sha256Hex(bytes)},
                                           {"expires", "2099-01-01T00:00:00Z"},
                                           {"notes", "Build ten."}};
        if (change)
            change(manifest);
        const fs::path latest = dir_ / "www" / "latest.json";
        writeFile(latest, manifest.dump(2) + "\n");
        fs::remove(dir_ / "www" / "latest.json.minisig");
        if (sign) {
            writeFile(dir_ / "www" / "latest.json.minisig", sign(readFile(latest)));
        } else {
            ASSERT_EQ(run({ROLVANE_MINISIGN, "-S", "-s", ROLVANE_TEST_RELEASE_KEY, "-m", latest.string()},
                          {"PATH=/usr/bin:/bin"}, dir_),
                      0);
        }
    }

    // Starts <install>/updater/updater with no arguments from its own folder, as the tool does;
    // as the unprivileged user "nobody" when `unprivileged`. Its exit code.
    int startUpdater(bool unprivileged)
    {
        std::vector<std::string> arguments;
        if (unprivileged)
            arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        arguments.push_back((install_ / "updater" / "updater").string());
        std::vector<std::string> environment = {
            "PATH=/usr/bin:/bin",
            "HOME=" + (dir_ / "user").string(),
            "XDG_STATE_HOME=" + (dir_ / "user" / "state").string(),
            "XDG_CACHE_HOME=" + (dir_ / "user" / "cache").string(),
            "ROLVANE_TEST_MANIFEST_URL=" + base_ + "latest.json",
            "ROLVANE_TEST_CA_FILE=" + (dir_ / "trusted-ca.pem").string(),
            "FAKE_TOOL_LOG=" + toolLog().string(),
        };
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        return run(arguments, environment, install_ / "updater");
    }

    fs::path toolLog() const { return dir_ / "user" / "started.log"; }
    std::string updaterLog() const
    {
        return readFile(dir_ / "user" / "state" / "rolvane" / "updater" / "updater.log");
    }
    std::string lastStarted() const
    {
        std::ifstream in(toolLog());
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        return last;
    }

public: // the cases of the table reach the fixture through a reference
    fs::path dir_, install_;
    pid_t server_ = 0;
    std::string base_;
};

TEST_F(UpdaterProgram, AGoodUpdateIsInstalledAndTheNewBuildStarts)
{
    publish({}, {});
    EXPECT_EQ(startUpdater(false), 0) << updaterLog();
    EXPECT_EQ(readFile(install_ / "build.txt"), "10\n");
    EXPECT_EQ(readFile(install_ / "data" / "roles.txt"), "data of build 10\n");
    EXPECT_EQ(readFile(install_ / "updater" / "updater"), readFile(ROLVANE_UPDATER_FOR_TEST_EXE));
    EXPECT_EQ(lastStarted(), "10");
    EXPECT_NE(updaterLog().find("Build 10: Build ten."), std::string::npos) << updaterLog();
    EXPECT_NE(updaterLog().find("Build 10 is installed and running."), std::string::npos) << updaterLog();
    EXPECT_FALSE(fs::exists(dir_ / "apps" / "Rolvane.old"));
    EXPECT_FALSE(fs::exists(dir_ / "apps" / "Rolvane.new"));
    EXPECT_FALSE(fs::exists(dir_ / "user" / "cache" / "rolvane" / "updater" / "build-10.tar.gz"))
        << "the installed archive is of no more use";
}

TEST_F(UpdaterProgram, EachRefusalLeavesTheInstallByteIdenticalAndSaysWhy)
{
    const test::TestSigner stranger;
    const struct {
        const char *name;
        std::function<void(UpdaterProgram &, nlohmann::ordered_json &)> manifest;
        std::function<std::string(const std::string &)> sign; // empty: the trusted key
        bool unprivileged;
        std::string said; // in the updater's log
        // A small filesystem of its own for the install, on which build 10 does not fit (root
        // only: mounted here, else the case is left out).
        bool smallDisk = false;
    } cases[] = {
        {"signed with another key",
         {},
         [&](const std::string &text) { return stranger.sign(text); },
         false,
         "The update is signed with a key this updater does not trust. Nothing was installed."},
        {"not newer than installed",
         [](UpdaterProgram &, nlohmann::ordered_json &m) { m["build"] = 9; },
         {},
         false,
         "The offered build 9 is not newer than the installed build 9. Nothing was installed."},
        {"expired",
         [](UpdaterProgram &, nlohmann::ordered_json &m) { m["expires"] = "2020-01-01T00:00:00Z"; },
         {},
         false,
         "The update's manifest expired on 2020-01-01T00:00:00Z"},
        {"larger than the staging disk's free space",
         [](UpdaterProgram &t, nlohmann::ordered_json &m) { m["size"] = fs::space(t.dir_).capacity + 1; },
         {},
         false,
         "There is not enough disk space for the download ("},
        // Run by a user who may not change the install (as root here, through setpriv; mode bits
        // do not stop root).
        {"install folder this user cannot change",
         {},
         {},
         true,
         "cannot be changed, so the update was not installed."},
        {"unpacked build larger than the install disk's free space",
         {},
         {},
         false,
         "There is not enough disk space to install build 10 (",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "user" / "state");
        fs::remove_all(dir_ / "user" / "cache");
        fs::remove(toolLog());
        std::size_t padding = 0;
        const fs::path apps = dir_ / "apps";
        if (c.smallDisk) {
            std::uint64_t installBytes = 0;
            for (const auto &entry : fs::recursive_directory_iterator(install_))
                installBytes += entry.is_regular_file() ? entry.file_size() : 0;
            // Build 10 (build 9 and 4 MiB more) would fit in the bytes left, but not with the room
            // the updater keeps free beside it.
            const std::uint64_t left = diskSpaceMargin + 2 * 1024 * 1024;
            const std::string options = "size=" + std::to_string(installBytes + left);
            if (mount("tmpfs", apps.c_str(), "tmpfs", 0, options.c_str()) != 0) {
                std::cout << "left out (a tmpfs cannot be mounted here; it takes root): " << c.name
                          << std::endl;
                continue;
            }
            makeBuild(install_, 9);
            fs::copy_file(ROLVANE_UPDATER_FOR_TEST_EXE, install_ / "updater" / "updater");
            padding = 4 * 1024 * 1024;
        }
        const struct Unmount {
            fs::path at;
            ~Unmount()
            {
                if (!at.empty())
                    umount2(at.c_str(), MNT_DETACH);
            }
        } unmount{c.smallDisk ? apps : fs::path()};
        publish(
            [&](nlohmann::ordered_json &m) {
                if (c.manifest)
                    c.manifest(*this, m);
            },
            c.sign, padding);
        const bool asRoot = geteuid() == 0;
        if (c.unprivileged && !asRoot) {
            fs::permissions(install_, fs::perms::owner_write, fs::perm_options::remove);
            fs::permissions(install_.parent_path(), fs::perms::owner_write, fs::perm_options::remove);
        }
        const auto before = snapshot(dir_ / "apps");

        EXPECT_EQ(startUpdater(c.unprivileged && asRoot), 1);

        EXPECT_EQ(snapshot(dir_ / "apps"), before);
        EXPECT_NE(updaterLog().find(c.said), std::string::npos) << updaterLog();
        // The tool quit to make way; it comes back as it was.
        EXPECT_TRUE(waitFor([&] { return lastStarted() == "9"; })) << lastStarted();
        // A verified download that could not be installed stays staged for a run with more room.
        if (c.smallDisk) {
            EXPECT_TRUE(fs::exists(dir_ / "user" / "cache" / "rolvane" / "updater" / "build-10.tar.gz"));
        }
        if (c.unprivileged && !asRoot) {
            fs::permissions(install_, fs::perms::owner_write, fs::perm_options::add);
            fs::permissions(install_.parent_path(), fs::perms::owner_write, fs::perm_options::add);
        }
    }
}

} // namespace
} // namespace rolvane::updater
