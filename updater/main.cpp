// The updater, started by the tool with no arguments from <install>/updater/: finishes or undoes
// an interrupted installation, checks the signed manifest, downloads and verifies the release and
// installs it; each step and each refusal goes to its log in the state folder and to stderr.

#include "apply.h"
#include "files.h"
#include "local_dirs.h"
#include "programs.h"
#include "update/update_policy.h"
#include "update_run.h"
#include "updater/build_config.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

namespace {

using namespace rolvane::updater;
namespace fs = std::filesystem;

class LogReporter final : public Reporter {
public:
    explicit LogReporter(const fs::path &logFile) : log_(logFile, std::ios::app) {}
    void status(const std::string &sentence) override
    {
        const std::time_t now = std::time(nullptr);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        log_ << stamp << ' ' << sentence << std::endl;
        std::cerr << sentence << std::endl;
    }
    bool progress(std::uint64_t received, std::uint64_t total) override
    {
        // A line per tenth, not per callback.
        const std::uint64_t tenth = total ? received * 10 / total : 0;
        if (tenth != lastTenth_) {
            lastTenth_ = tenth;
            std::cerr << "Downloaded " << received << " of " << total << " bytes." << std::endl;
        }
        return true;
    }

private:
    std::ofstream log_;
    std::uint64_t lastTenth_ = 0;
};

int run()
{
    const auto environment = processEnvironment();
    const auto stateFolder = stateDir(currentDirOs(), environment);
    const auto stagingFolder = stagingDir(currentDirOs(), environment);
    if (!stateFolder || !stagingFolder) {
        std::cerr << (stateFolder ? stagingFolder.error() : stateFolder.error()) << std::endl;
        return 1;
    }
    std::error_code error;
    fs::create_directories(stateFolder.value(), error);
    LogReporter reporter(stateFolder.value() / "updater.log");

    // <install>/updater/updater: the install folder is its parent's parent.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        reporter.status("The updater cannot find its own path.");
        return 1;
    }
    UpdateConfig config;
    config.installDir = self.parent_path().parent_path();
    config.manifestUrl = manifestUrl;
    config.releaseKey = releasePublicKey;
    config.stateDir = stateFolder.value();
    config.stagingDir = stagingFolder.value();
    config.policyFile = rolvane::linuxPolicyPath;
    config.now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ApplyConfig apply;
    apply.installDir = config.installDir;
    apply.stateDir = config.stateDir;
    apply.toolName = "rolvane";

    if (const auto recovered = recoverInterruptedApply(apply); !recovered) {
        reporter.status(recovered.error());
        return 1;
    } else if (!recovered.value().empty()) {
        reporter.status(recovered.value());
    }

    const auto transport = makeTransport({});
    const auto staged = checkAndStage(config, *transport, reporter);
    if (!staged) {
        reporter.status(staged.error() + " Nothing was installed.");
        // The tool ended to make way for the update; it comes back as it was.
        startProgram(config.installDir / apply.toolName, {});
        return 1;
    }
    if (!staged->release.notes.empty())
        reporter.status("Build " + std::to_string(staged->release.build) + ": " + staged->release.notes);
    const auto applied = applyRelease(apply, staged->archive, staged->release.build, reporter);
    fs::remove(staged->archive, error);
    if (!applied) {
        reporter.status(applied.error());
        return 1;
    }
    reporter.status("Build " + std::to_string(staged->release.build) + " is installed and running.");
    return 0;
}

} // namespace

int main()
{
    return run();
}
