/*
 * Keeps the updater's memory between runs in one JSON file, state.json. loadUpdateState accepts
 * only the shape that saveUpdateState writes, an object with both keys, so a change to one must be
 * matched in the other.
 */
#include "update_state.h"

#include "files.h"

#include <nlohmann/json.hpp>

namespace rolvane::updater {
namespace {

std::filesystem::path statePath(const std::filesystem::path &dir)
{
    return dir / "state.json";
}

Failure unreadable(const std::filesystem::path &dir)
{
    return Failure{"The updater's record of accepted builds (" + displayPath(statePath(dir)) +
                   ") is unreadable."};
}

} // namespace

Result<UpdateState> loadUpdateState(const std::filesystem::path &dir)
{
    auto content = readWholeFile(statePath(dir));
    if (!content)
        return Failure{content.error()};
    UpdateState state;
    // No file yet is the first run: highestAccepted stays 0 and no build counts as failed.
    if (!content.value())
        return state;
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so is refused below.
    const auto json = nlohmann::json::parse(*content.value(), nullptr, false);
    if (!json.is_object())
        return unreadable(dir);
    const auto highest = json.find("highestAccepted");
    const auto failed = json.find("failedBuilds");
    if (highest == json.end() || !highest->is_number_integer() || failed == json.end() || !failed->is_array())
        return unreadable(dir);
    state.highestAccepted = highest->get<std::int64_t>();
    for (const auto &build : *failed) {
        if (!build.is_number_integer())
            return unreadable(dir);
        state.failedBuilds.insert(build.get<std::int64_t>());
    }
    return state;
}

Result<bool> saveUpdateState(const std::filesystem::path &dir, const UpdateState &state)
{
    // The explicit array makes an empty set come out as [], which loading requires.
    nlohmann::json json = {{"highestAccepted", state.highestAccepted},
                           {"failedBuilds", nlohmann::json::array()}};
    for (const auto build : state.failedBuilds)
        json["failedBuilds"].push_back(build);
    return writeFileAtomically(statePath(dir), json.dump() + "\n");
}

} // namespace rolvane::updater
