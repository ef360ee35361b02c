#pragma once
// One run of the updater up to a verified download: the administrator's policy, the installed
// build, the signed manifest and its checks, then the staged archive. Every refusal is one
// sentence for the window and the log, and leaves the install folder as it was.

#include "core/result.h"
#include "release_manifest.h"
#include "staging.h"
#include "transport.h"
#include "update/update_policy.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace rolvane::updater {

struct UpdateConfig {
    std::filesystem::path installDir; // the tool's folder: the parent of the updater's own
    std::string manifestUrl;          // latest.json; its signature is at the same URL + ".minisig"
    std::string releaseKey;           // minisign public key, base64 line
    std::filesystem::path stateDir;
    std::filesystem::path stagingDir;
    std::filesystem::path policyFile; // absent: no policy
    // When set, the policy comes from here instead of policyFile (Windows: the registry).
    std::function<Result<UpdatePolicy>()> readPolicy;
    std::int64_t now = 0; // seconds since the Unix epoch, UTC
    StagingOptions staging;
};

// What the updater shows and logs while it works.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void status(const std::string &sentence) = 0;
    // False when the user asked to cancel.
    virtual bool progress(std::uint64_t received, std::uint64_t total) = 0;
    // The build the signed manifest offers and its notes (plain text), before the download.
    virtual void offered(std::int64_t build, const std::string &notes)
    {
        (void)build;
        (void)notes;
    }
    // True when the user asked to cancel; asked while nothing of the install has changed yet.
    virtual bool cancelRequested() { return false; }
    // The swap is about to begin: false when the user has cancelled. Once it has answered true the
    // swap can no longer be cancelled, since it must finish or be undone.
    virtual bool beginSwap() { return true; }
};

struct StagedRelease {
    ReleaseManifest release;
    std::filesystem::path archive;
};

// Where the manifest's signature is: the manifest's URL with ".minisig" after its path (before a
// query or fragment, which the tool's URL may carry).
std::string signatureUrl(const std::string &manifestUrl);

// The build recorded in <install>/build.txt by the installed release.
Result<std::int64_t> readInstalledBuild(const std::filesystem::path &installDir);

Result<StagedRelease> checkAndStage(const UpdateConfig &config, Transport &transport, Reporter &reporter);

} // namespace rolvane::updater
