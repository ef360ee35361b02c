#pragma once
// Small file operations the updater's state rests on: whole-file reads, and writes that either
// happen entirely or not at all (write a temporary beside the file, flush it to the disk, rename).

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rolvane::updater {

// The file's bytes; nullopt when it does not exist; a failure when it cannot be read.
Result<std::optional<std::string>> readWholeFile(const std::filesystem::path &path);

// Replaces (or makes) the file with `content` so that a crash at any moment leaves either the old
// or the new content. Makes the parent folders.
Result<bool> writeFileAtomically(const std::filesystem::path &path, std::string_view content);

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
