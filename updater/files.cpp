/*
 * Carries out the file operations that must survive crashes and, on Windows, other programs
 * holding files open. An atomic write goes to a temporary file, is forced to the disk and then
 * moved over the real name by the same retrying move that folders use. How long that move waits,
 * and whom it tells, is one setting shared by the whole process. The other functions report free
 * space, test a folder by changing it, and read a file while keeping absent apart from unreadable.
 */
#include "files.h"

#include <cstdio>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace rolvane::updater {

std::string displayPath(const std::filesystem::path &path)
{
    // u8string may return char8_t text, so the bytes are copied into a plain string.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

namespace {

// Made at first use and shared without a lock, so it should be set while no other thread is moving
// a file.
HeldFileWait &heldFileWait()
{
    static HeldFileWait wait;
    return wait;
}

} // namespace

void setHeldFileWait(HeldFileWait wait)
{
    heldFileWait() = std::move(wait);
}

bool moveWaitingForHolders(const std::filesystem::path &from, const std::filesystem::path &to,
                           const std::string &what, bool replaceFile)
{
#ifdef _WIN32
    using namespace std::chrono_literals;
    const HeldFileWait &wait = heldFileWait();
    const auto giveUp = std::chrono::steady_clock::now() + wait.limit;
    auto pause = 10ms;
    // A folder move gets no flags and so fails when the target name is taken.
    const DWORD flags = replaceFile ? MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH : 0;
    for (int retry = 0;; ++retry) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags))
            return true;
        const DWORD code = GetLastError();
        const auto now = std::chrono::steady_clock::now();
        // Only these three codes can pass by themselves; any other fails at once.
        if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION &&
             code != ERROR_LOCK_VIOLATION) ||
            now >= giveUp)
            return false;
        // The first retry comes after a blink and says nothing; a hold that outlasts it is told.
        if (retry == 1 && wait.notice)
            wait.notice(what + " is held open by another program; waiting.");
        // Pauses run 10, 20, 40, 80, 160 and then 250 ms, and the last is cut to the time left, so
        // one more try is made at the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, giveUp - now));
        pause = std::min(pause * 2, 250ms);
    }
#else
    (void)what;
    (void)replaceFile;
    // rename replaces an existing file by itself, so replaceFile changes nothing here.
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

std::optional<std::uint64_t> freeSpace(const std::filesystem::path &path)
{
    std::error_code error;
    auto existing = std::filesystem::absolute(path, error);
    if (error)
        return std::nullopt;
    // Climbs to the nearest folder that exists and stops at the root. The path was made absolute
    // first so that a relative one has parents to climb.
    while (!std::filesystem::exists(existing, error) && existing.has_relative_path())
        existing = existing.parent_path();
#ifdef _WIN32
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return std::uint64_t(available.QuadPart);
#else
    struct statvfs info {};
    if (statvfs(existing.c_str(), &info) != 0)
        return std::nullopt;
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it is counted in.
    return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
#endif
}

bool canChangeFolder(const std::filesystem::path &folder)
{
    auto probe = folder / ".rolvane-write-probe";
    std::error_code error;
    std::filesystem::remove(probe, error); // left by a run that was killed here
    // create_directory also returns false when the name still exists, so a probe that could not be
    // removed counts as no.
    const bool made = std::filesystem::create_directory(probe, error) && !error;
    std::filesystem::remove(probe, error);
    return made;
}

Result<std::optional<std::string>> readWholeFile(const std::filesystem::path &path)
{
#ifdef _WIN32
    FILE *file = _wfopen(path.c_str(), L"rb");
#else
    FILE *file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) {
        std::error_code error;
        // Only a certain absence gives nullopt; if even that check fails, the file counts as
        // unreadable.
        if (!std::filesystem::exists(path, error) && !error)
            return std::optional<std::string>();
        return Failure{"The file " + displayPath(path) + " cannot be read."};
    }
    std::string content;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    // fread returns 0 at the end and on an error alike; ferror tells them apart, so a partly read
    // file is not returned as whole.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return Failure{"The file " + displayPath(path) + " cannot be read."};
    return std::optional<std::string>(std::move(content));
}

Result<bool> writeFileAtomically(const std::filesystem::path &path, std::string_view content)
{
    const Failure cannot{"The file " + displayPath(path) + " cannot be written."};
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return cannot;
    auto temporary = path;
    // Beside the target, so that the rename stays within one filesystem. The name is fixed, so one
    // path must have one writer at a time.
    temporary += ".new";
#ifdef _WIN32
    FILE *file = _wfopen(temporary.c_str(), L"wb");
#else
    FILE *file = std::fopen(temporary.c_str(), "wb");
#endif
    if (!file)
        return cannot;
    // fflush hands the bytes to the system, and the sync below puts them on the disk. Renaming
    // before that could leave the new name with missing content after a crash.
    bool ok =
        std::fwrite(content.data(), 1, content.size(), file) == content.size() && std::fflush(file) == 0;
#ifdef _WIN32
    ok = ok && _commit(_fileno(file)) == 0;
#else
    ok = ok && fsync(fileno(file)) == 0;
#endif
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        std::filesystem::remove(temporary, error);
        return cannot;
    }
    // A reader of the file (a person looking at the journal, an antivirus) may hold it a moment.
    if (!moveWaitingForHolders(temporary, path, "The file " + displayPath(path), true)) {
        std::filesystem::remove(temporary, error);
        return cannot;
    }
#ifndef _WIN32
    // The rename itself reaches the disk with its folder.
    const int folder = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    // The new content is already in place, so a failure here is not reported.
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
#endif
    return true;
}

} // namespace rolvane::updater
