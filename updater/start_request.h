#pragma once
// What an elevated run of the updater asks of the user's run that started it: "start this program
// with these variables added to the environment", and the answer, a process id or a failure. The
// user's run reads these bytes from a pipe, so they are checked as input: it starts only a program
// inside the install folder it handed to the elevated run.

#include "core/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rolvane::updater {

struct StartRequest {
    std::filesystem::path program;
    std::vector<std::pair<std::string, std::string>> environment;
};

// The largest request or answer either side reads.
inline constexpr std::size_t maxStartMessage = 32 * 1024;

std::string encodeStartRequest(const StartRequest &request);
// The request, when it names a program inside `installDir` (not the folder itself, no `..`, no
// stream name) and sets only variables with plain names (letters, digits, `_`) to text without NUL.
Result<StartRequest> decodeStartRequest(std::string_view bytes, const std::filesystem::path &installDir);

std::string encodeStartAnswer(const Result<long> &started);
Result<long> decodeStartAnswer(std::string_view bytes);

} // namespace rolvane::updater
