/*
 * Writes and reads the JSON of start requests and their answers: a request holds a program path
 * and an array of name and value pairs, an answer holds a pid or an error. decodeStartRequest
 * takes a request whole or refuses it whole, checking size, shape, path and variables in that
 * order. The path is judged by its text alone, without a look at the disk.
 */
#include "start_request.h"

#include "files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace rolvane::updater {
namespace fs = std::filesystem;
namespace {

// Goes through u8string because on Windows a path made from a plain string is read in the system's
// code page, not as UTF-8.
fs::path fromUtf8(const std::string &text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool plainName(const std::string &name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

} // namespace

std::string encodeStartRequest(const StartRequest &request)
{
    // An array from the start: with no variables a plain json value would be null, which
    // decodeStartRequest refuses.
    nlohmann::json environment = nlohmann::json::array();
    for (const auto &[name, value] : request.environment)
        environment.push_back({name, value});
    return nlohmann::json{{"program", displayPath(request.program)}, {"environment", environment}}.dump();
}

Result<StartRequest> decodeStartRequest(std::string_view bytes, const fs::path &installDir)
{
    if (bytes.size() > maxStartMessage)
        return Failure{"The request to start a program is too long."};
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    // Bad JSON parses to a discarded value, which is no object. The contains tests come first
    // because [] on a const object needs the key to exist.
    if (!json.is_object() || !json.contains("program") || !json["program"].is_string() ||
        !json.contains("environment") || !json["environment"].is_array())
        return Failure{"The request to start a program is malformed."};
    StartRequest request;
    const std::string program = json["program"].get<std::string>();
    if (program.find('\0') != std::string::npos)
        return Failure{"The request to start a program is malformed."};
    request.program = fromUtf8(program).lexically_normal();
    // With C:\app as the folder, C:\app\bin\..\..\x.exe becomes C:\x.exe and then ..\x.exe, which
    // is refused; C:\app\bin\x.exe gives bin\x.exe and passes.
    const fs::path relative = request.program.lexically_relative(installDir.lexically_normal());
    const std::string inside = displayPath(relative);
    // A stream of a file (`rolvane.exe:name`) is another program than the file.
    if (!request.program.is_absolute() || relative.empty() || relative == "." || *relative.begin() == ".." ||
        inside.find(':') != std::string::npos)
        return Failure{"The program " + program + " is not inside the install folder " +
                       displayPath(installDir) + "."};
    for (const auto &entry : json["environment"]) {
        if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_string())
            return Failure{"The request to start a program is malformed."};
        const auto name = entry[0].get<std::string>(), value = entry[1].get<std::string>();
        // A NUL would end the entry in startProgram's environment block and let the rest of the
        // value pass as another variable.
        if (!plainName(name) || value.find('\0') != std::string::npos)
            return Failure{"The request to start a program sets a variable it may not."};
        request.environment.emplace_back(name, value);
    }
    return request;
}

std::string encodeStartAnswer(const Result<long> &started)
{
    if (started)
        return nlohmann::json{{"pid", started.value()}}.dump();
    return nlohmann::json{{"error", started.error()}}.dump();
}

Result<long> decodeStartAnswer(std::string_view bytes)
{
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_object() && json.contains("pid") && json["pid"].is_number_integer() &&
        json["pid"].get<long>() > 0)
        return json["pid"].get<long>();
    if (json.is_object() && json.contains("error") && json["error"].is_string())
        return Failure{json["error"].get<std::string>()};
    return Failure{"The answer to the request to start a program is malformed."};
}

} // namespace rolvane::updater
