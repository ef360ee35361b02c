#pragma once
// Small file operations the updater's state rests on: whole-file reads, and writes that either
// happen entirely or not at all (write a temporary beside the file, flush it to the disk, rename).

#include "core/result.h"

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

// Whether this process can change `folder` as the swap does: make a folder beside it and a file in
// it (each removed again). False for an install under Program Files without an administrator.
bool folderChangeable(const std::filesystem::path &folder);

// A path for messages, UTF-8.
std::string displayPath(const std::filesystem::path &path);

} // namespace rolvane::updater
