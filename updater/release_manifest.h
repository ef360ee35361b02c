#pragma once
// The signed manifest of a release, latest.json: what the updater reads of it once its signature
// has been checked. The tool reads only "build"; every other member is the updater's.

#include "core/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace rolvane::updater {

struct ReleaseManifest {
    std::int64_t build = 0;
    std::string url;          // where the release archive is downloaded from
    std::uint64_t size = 0;   // the archive's exact size in bytes
    std::string sha256;       // its SHA-256, 64 lower-case hex digits
    std::int64_t expires = 0; // seconds since the Unix epoch, UTC
    std::string expiresText;  // as written, for messages
    std::string notes;        // plain text
};

// Reads a manifest's text. Unknown members are ignored, so that later releases can add some.
Result<ReleaseManifest> parseReleaseManifest(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since the Unix epoch; nothing else is accepted.
Result<std::int64_t> parseUtcTime(std::string_view text);

} // namespace rolvane::updater
