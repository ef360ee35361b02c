#pragma once
// How the update check reads the manifest: the body's text by the Content-Type's charset, then
// the decision whether the manifest announces a build newer than this one.

#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace rolvane {

enum class Charset { Utf8, Latin1, Ascii };

// The charset that a Content-Type header names (nothing: the reply had no such header). UTF-8,
// ISO-8859-1 and US-ASCII are known by their IANA names and aliases in any letter case; no
// header, no charset parameter or any other name means ISO-8859-1. Fails when the header is not
// a media type.
Result<Charset> charsetOfContentType(std::optional<std::string_view> contentType);

// The bytes as UTF-8 text. UTF-8 and US-ASCII reject bytes that are not theirs; every byte is
// ISO-8859-1.
Result<std::string> decodeText(std::string_view bytes, Charset charset);

// Both steps: the reply body as UTF-8 text.
Result<std::string> decodeBody(std::optional<std::string_view> contentType, std::string_view body);

// True when the manifest's "build" is strictly greater than appBuildNumber. Fails when the text
// is not JSON, not an object, or has no "build" that is a number.
Result<bool> manifestAnnouncesNewerBuild(std::string_view text, int appBuildNumber);

} // namespace rolvane
