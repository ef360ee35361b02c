// Arbitrary bytes as a column's text through the subcommands' JSON writer, which must write the
// very bytes nlohmann's dump (with the replace handler) writes for the same string: the output
// they had before the writer, and what scripts reading them expect.

#include "json_lines.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string ours;
    rolvane::server::appendJsonString(ours, text);
    const std::string theirs =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (ours != theirs) {
        std::fprintf(stderr, "ours:   %s\ntheirs: %s\n", ours.c_str(), theirs.c_str());
        std::abort();
    }
    return 0;
}
