#include "request_handler.h"

#include "wire/utf8.h"

#include <nlohmann/json.hpp>
#ifdef ROLVANE_FAULT_HOOKS
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#endif

namespace rolvane::server {
namespace {

Decision fail(Decision decision, std::string message)
{
    decision.ok = false;
    decision.assignment.clear();
    decision.reply = errorObjectText(message);
    decision.detail = std::move(message);
    return decision;
}

std::string jsonString(const std::string &text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

Decision RequestHandler::handle(std::string_view content) const
{
#ifdef ROLVANE_FAULT_HOOKS
    // Tests only (the rolvane-server-faults build): a request holding this text throws, as a
    // failure no real input can cause would.
    if (const char *marker = std::getenv("ROLVANE_FAULT_THROW_ON");
        marker && *marker && content.find(marker) != std::string_view::npos)
        throw std::runtime_error("provoked fault");
    // A request holding this text is held before it is judged: FILE.held is made, then it waits
    // until FILE (ROLVANE_FAULT_HOLD_FILE) exists, at most 10 s, and makes FILE.over as it goes on.
    if (const char *marker = std::getenv("ROLVANE_FAULT_HOLD_ON"),
        *file = std::getenv("ROLVANE_FAULT_HOLD_FILE");
        marker && *marker && file && content.find(marker) != std::string_view::npos) {
        const std::string release = file;
        std::ofstream(release + ".held").put('\n');
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::ofstream(release + ".over").put('\n');
    }
#endif
    Decision decision;
    if (auto bad = firstInvalidUtf8(content))
        return fail(decision, "the request is not valid UTF-8 (at byte " + std::to_string(*bad) + ")");
    const auto known = [this](std::string_view role) { return role == kNoRole || roles_.contains(role); };
    ReadRequest request = readRequest(content, limits_, known);
    decision.netCode = request.netCode;
    if (!request.ok())
        return fail(decision, std::move(request.error));
    if (*request.netCode == kNetCodeRoles) {
        decision.ok = true;
        decision.detail = "role list";
        decision.reply = roles_.listReplyText();
        decision.replyMember = roles_.listReplyMember();
        return decision;
    }
    // The reply echoes the entries as they were sent, built as text: an ordered document would
    // look each key up by a linear search.
    std::string echo = "{\"payload\":{";
    for (const auto &entry : request.entries) {
        if (echo.back() != '{')
            echo += ',';
        echo += jsonString(entry.userId);
        echo += ':';
        echo += jsonString(entry.role);
    }
    echo += "}}";
    decision.ok = true;
    decision.detail = "assign " + std::to_string(request.entries.size());
    decision.reply = std::move(echo);
    decision.assignment = std::move(request.entries);
    return decision;
}

} // namespace rolvane::server
