#include "role_catalog.h"

#include "wire/gzip_member.h"
#include "wire/utf8.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace rolvane::server {

RoleCatalog::RoleCatalog(std::vector<std::string> names)
    : names_(std::move(names)), lookup_(names_.begin(), names_.end())
{
    // Built as text: an ordered document looks each key up by a linear search, which is quadratic
    // in the number of roles.
    listReplyText_ = "{\"payload\":{";
    int position = 0;
    for (const auto &name : names_) {
        if (position > 0)
            listReplyText_ += ',';
        listReplyText_ += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        listReplyText_ += ":{\"position\":" + std::to_string(++position) + "}";
    }
    listReplyText_ += "}}";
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
    std::set<std::string_view> seen; // views into `text`, which outlives the loop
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
        if (line == kPlaceholderRole)
            return Failure{where + "\"Loading\" is reserved: the tool shows it while the list loads"};
        if (!seen.insert(line).second)
            return Failure{where + "the role \"" + std::string(line) + "\" is listed twice"};
        names.emplace_back(line);
    }
    if (names.empty())
        return Failure{"no roles are listed"};
    return RoleCatalog(std::move(names));
}

bool RoleCatalog::contains(std::string_view role) const
{
    return lookup_.find(role) != lookup_.end();
}

} // namespace rolvane::server
