#pragma once
// A release's folder as a gzip-compressed ustar archive (what `tar --format=ustar -cz` writes):
// regular files and folders only, every path inside the target, nothing else accepted.

#include "core/result.h"

#include <cstdint>
#include <filesystem>

namespace rolvane::updater {

// Unpacks `archive` into the empty or absent folder `target`. Links, devices, absolute paths and
// ".." are refused: the archive is signed, but the unpacking takes no chances either way.
Result<bool> unpackRelease(const std::filesystem::path &archive, const std::filesystem::path &target);

// The room `archive` takes once unpacked: each entry rounded up to a 4 KiB block, as filesystems
// allocate it. Read before unpacking so that a full disk is refused instead of met half-way.
Result<std::uint64_t> unpackedSize(const std::filesystem::path &archive);

} // namespace rolvane::updater
