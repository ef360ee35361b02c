#include "staging.h"

#include "files.h"
#include "sha256.h"

#include <cstdio>
#include <system_error>

namespace rolvane::updater {
namespace fs = std::filesystem;

Result<std::string> fileSha256(const fs::path &file)
{
#ifdef _WIN32
    FILE *in = _wfopen(file.c_str(), L"rb");
#else
    FILE *in = std::fopen(file.c_str(), "rb");
#endif
    if (!in)
        return Failure{"The staged download " + displayPath(file) + " cannot be read."};
    Sha256 hash;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        hash.update(buffer, got);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed)
        return Failure{"The staged download " + displayPath(file) + " cannot be read."};
    return hash.finishHex();
}

Result<fs::path> stageRelease(Transport &transport, const ReleaseManifest &release,
                              const fs::path &stagingDir, const Progress &progress,
                              const StagingOptions &options)
{
    std::error_code error;
    fs::create_directories(stagingDir, error);
    if (error)
        return Failure{"The staging folder " + displayPath(stagingDir) + " cannot be made."};
    const std::string name = "build-" + std::to_string(release.build);
    const fs::path part = stagingDir / (name + ".part");
    const fs::path verified = stagingDir / (name + ".tar.gz");

    // What other builds left behind is of no more use.
    for (const auto &entry : fs::directory_iterator(stagingDir, error)) {
        const auto path = entry.path();
        if (path != part && path != verified)
            fs::remove_all(path, error);
    }

    // A verified archive from an earlier run is checked again: the folder is the user's to change.
    if (fs::exists(verified, error)) {
        const auto hash = fileSha256(verified);
        if (hash && hash.value() == release.sha256 && fs::file_size(verified, error) == release.size)
            return verified;
        fs::remove(verified, error);
    }

    std::uint64_t have = fs::exists(part, error) ? fs::file_size(part, error) : 0;
    if (error || have > release.size) {
        fs::remove(part, error);
        have = 0;
    }
    // Checked before the first byte: a disk that fills up half-way would leave a part that cannot
    // grow. What is already staged counts as downloaded and stays for a later run.
    const std::uint64_t needed = release.size - have;
    const auto available = freeSpace(stagingDir);
    if (available && (available.value() < diskSpaceMargin || available.value() - diskSpaceMargin < needed))
        return Failure{"There is not enough disk space for the download (" + std::to_string(needed) +
                       " bytes needed in " + displayPath(stagingDir) + ")."};

    for (int attempt = 0; attempt < options.attempts && have < release.size; ++attempt) {
        const auto done = transport.download(release.url, part, have, release.size, progress);
        if (!done) {
            // Bytes past the signed size are never kept: the part starts again next time.
            if (done.error() == "The download is larger than its signed size.")
                fs::remove(part, error);
            return Failure{done.error()};
        }
        have = fs::exists(part, error) ? fs::file_size(part, error) : 0;
    }
    if (have < release.size)
        return Failure{"The download ended at " + std::to_string(have) + " of its signed " +
                       std::to_string(release.size) + " bytes."};

    const auto hash = fileSha256(part);
    if (!hash)
        return Failure{hash.error()};
    if (hash.value() != release.sha256) {
        fs::remove(part, error);
        return Failure{"The download's SHA-256 is not the signed one."};
    }
    // An antivirus may still be scanning the finished download.
    if (!moveWaitingForHolders(part, verified, "The download " + displayPath(part), true))
        return Failure{"The staged download cannot be renamed in " + displayPath(stagingDir) + "."};
    return verified;
}

} // namespace rolvane::updater
