#pragma once
// Small file operations the updater's state rests on: whole-file reads, and writes that either
// happen entirely or not at all (write a temporary beside the file, flush it to the disk, rename).

#include "core/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rolvane::updater {

// The file's bytes; nullopt when it does not exist; a failure when it cannot be read.
Result<std::optional<std::string>> readWholeFile(const std::filesystem::path &path);

// Replaces (or makes) the file with `content` so that a crash at any moment leaves either the old
// or the new content. Makes the parent folders.
Result<bool> writeFileAtomically(const std::filesystem::path &path, std::string_view content);

// How long a move waits while another program holds the file or folder open. On Windows an
// antivirus scanning new files, the search indexer or an Explorer window on the folder keeps a
// handle without FILE_SHARE_DELETE for milliseconds to seconds, and a rename or a replace meanwhile
// fails with ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION or ERROR_LOCK_VIOLATION.
inline constexpr std::chrono::milliseconds heldFileLimit{10000};

// What moves do while a file is held, for the whole process: how long they keep trying, and where
// they say (once per move, from its second retry on) what they wait for. The updater points the
// notice at its log and window; the tests shorten the limit.
struct HeldFileWait {
    std::chrono::milliseconds limit = heldFileLimit;
    std::function<void(const std::string &sentence)> notice;
};
void setHeldFileWait(HeldFileWait wait);

// Renames `from` to `to` (a file replacing one that exists when `replaceFile`, or a folder onto a
// name that is free), retrying on Windows while another program holds either open, up to the
// limit; `what` names it in the notice ("The install folder C:\..."). Linux has no such
// transient refusal (rename's EBUSY is a mount point, which waiting does not change), so it tries
// once.
bool moveWaitingForHolders(const std::filesystem::path &from, const std::filesystem::path &to,
                           const std::string &what, bool replaceFile = false);

// Bytes this user may still write on the filesystem that holds `path` (or, while it does not exist
// yet, its nearest existing parent); nullopt when the system does not say.
std::optional<std::uint64_t> freeSpace(const std::filesystem::path &path);

// Whether this process can make and remove entries in `folder`: tried, not judged from mode bits,
// so that root, ACLs, read-only mounts and Windows' access lists all answer for themselves.
bool canChangeFolder(const std::filesystem::path &folder);

// Room kept free beyond what a download or an unpacked release needs, for the journal, the log
// and everything else still running on that filesystem.
inline constexpr std::uint64_t diskSpaceMargin = 16 * 1024 * 1024;

// A path for messages, UTF-8.
std::string displayPath(const std::filesystem::path &path);

} // namespace rolvane::updater
