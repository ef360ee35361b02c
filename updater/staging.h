#pragma once
// Bringing a release archive into the staging folder: resumed after a dropped connection or a
// restart of the updater, never past its signed size, and kept only when its SHA-256 is the signed
// one. Nothing downloaded is run or unpacked before that.

#include "core/result.h"
#include "release_manifest.h"
#include "transport.h"

#include <filesystem>

namespace rolvane::updater {

struct StagingOptions {
    int attempts = 5; // transfers tried before a short download is given up
};

// The verified archive's path in `stagingDir`. A part left by an earlier run for the same build
// is resumed; parts of other builds are removed.
Result<std::filesystem::path> stageRelease(Transport &transport, const ReleaseManifest &release,
                                           const std::filesystem::path &stagingDir, const Progress &progress,
                                           const StagingOptions &options = {});

// SHA-256 of a file's bytes, 64 hex digits.
Result<std::string> fileSha256(const std::filesystem::path &file);

} // namespace rolvane::updater
