#include "role_catalog.h"

#include "wire/gzip_member.h"
#include "wire/utf8.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace rolvane::server {

RoleCatalog::RoleCatalog(std::vector<std::string> names) : names_(std::move(names))
{
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    int position = 0;
    for (const auto &name : names_)
        payload[name] = {{"position", ++position}};
    listReplyText_ = nlohmann::ordered_json{{"payload", std::move(payload)}}.dump();
    listReplyMember_ = encodeGzipMember(listReplyText_);
}

RoleCatalog RoleCatalog::demo()
{
    return RoleCatalog({"Owner", "Admin", "Moderator", "Helper", "VIP"});
}

Result<RoleCatalog> RoleCatalog::load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Failure{"cannot read the roles file " + path};
    std::ostringstream text;
    text << in.rdbuf();
    auto catalog = parse(text.str());
    if (!catalog)
        return Failure{path + ": " + catalog.error()};
    return catalog;
}

Result<RoleCatalog> RoleCatalog::parse(std::string_view text)
{
    if (!isValidUtf8(text))
        return Failure{"the roles are not valid UTF-8"};
    // Editors on Windows like to start a UTF-8 file with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::string> names;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (line == kNoRole)
            return Failure{where + "\"None\" is reserved for removing a role"};
        if (std::find(names.begin(), names.end(), line) != names.end())
            return Failure{where + "the role \"" + std::string(line) + "\" is listed twice"};
        names.emplace_back(line);
    }
    if (names.empty())
        return Failure{"no roles are listed"};
    return RoleCatalog(std::move(names));
}

bool RoleCatalog::contains(std::string_view role) const
{
    return std::find(names_.begin(), names_.end(), role) != names_.end();
}

} // namespace rolvane::server
