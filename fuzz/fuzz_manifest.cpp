// Arbitrary bytes through the update check's reading of the manifest: the Content-Type's charset,
// the body's decoding and the decision. Besides crashes it checks what must hold whatever the
// input: decoded text is UTF-8, ISO-8859-1 decodes every body, empty parameters change nothing,
// and the decision is the document's.

#include "update/manifest.h"
#include "wire/utf8.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The decision read through a whole document: what the streaming-free reading says.
std::optional<bool> referenceDecision(std::string_view text, int build)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    auto it = json.find("build");
    if (it == json.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>() > build;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Up to the first newline: the Content-Type header ("-" for none); the rest: the body.
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos)
        return 0;
    const std::string_view header = input.substr(0, newline), body = input.substr(newline + 1);
    const std::optional<std::string_view> contentType =
        header == "-" ? std::nullopt : std::optional<std::string_view>(header);

    const auto charset = rolvane::charsetOfContentType(contentType);
    // Parameters left out at the end, one or several, change nothing.
    if (contentType && charset.ok())
        for (const char *empty : {";", "; ;", ";;\t"}) {
            const auto more = rolvane::charsetOfContentType(std::string(*contentType) + empty);
            if (!more.ok() || more.value() != charset.value())
                std::abort();
        }
    const auto text = rolvane::decodeBody(contentType, body);
    if (charset.ok() != text.ok() && charset.ok() && charset.value() == rolvane::Charset::Latin1)
        std::abort(); // every byte is ISO-8859-1
    if (!text.ok())
        return 0;
    if (!rolvane::isValidUtf8(text.value()))
        std::abort();
    for (int build : {-1, 0, 9, 10}) {
        const auto decision = rolvane::manifestAnnouncesNewerBuild(text.value(), build);
        const auto reference = referenceDecision(text.value(), build);
        if (decision.ok() != reference.has_value() || (decision.ok() && decision.value() != *reference))
            std::abort();
    }
    return 0;
}
