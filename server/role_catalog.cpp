/*
 * Turns a list of role names, one per line, into a catalog that can tell whether a role exists and
 * holds the role-list reply ready as JSON text and as a gzip member. demo and load both go through
 * parse, the one place where the rules are checked and the replies built. The work is done once,
 * so RequestHandler only fetches the finished replies. Errors gain context on the way out: parse
 * puts the line number in front where one applies, and load adds the path.
 */
#include "role_catalog.h"

#include "wire/gzip_member.h"
#include "wire/utf8.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace rolvane::server {

namespace {

// The role-list reply is built as text while the file is read, so that the line that makes it too
// large is known: an ordered document would also look each key up by a linear search, which is
// quadratic in the number of roles.
constexpr std::string_view kListReplyHead = "{\"payload\":{";
// parse counts these bytes in its size check before they are appended.
constexpr std::string_view kListReplyTail = "}}";

// Positions start at 1, and the first entry gets no comma: Owner and Admin give
// "Owner":{"position":1},"Admin":{"position":2}. dump escapes quotes and backslashes in a name.
void appendListEntry(std::string &text, const std::string &name, std::size_t position)
{
    if (position > 1)
        text += ',';
    text += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ":{\"position\":" + std::to_string(position) + "}";
}

std::string lineTag(std::size_t lineNumber)
{
    return "line " + std::to_string(lineNumber) + ": ";
}

} // namespace

// lookup_ is filled from names_, as the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so names_ has to be declared before lookup_.
RoleCatalog::RoleCatalog(std::vector<std::string> names, std::string listReplyText,
                         std::string listReplyMember)
    : names_(std::move(names)), lookup_(names_.begin(), names_.end()),
      listReplyText_(std::move(listReplyText)), listReplyMember_(std::move(listReplyMember))
{
}

// value() relies on this text passing parse under the default limits; keep that true when editing
// the names.
RoleCatalog RoleCatalog::demo()
{
    return parse("Owner\nAdmin\nModerator\nHelper\nVIP\n").value();
}

// Binary mode hands the bytes to parse unchanged, which deals with the byte order mark and CRLF
// itself. An empty file is reported there, as listing no roles.
Result<RoleCatalog> RoleCatalog::load(const std::string &path, RoleFileLimits limits)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Failure{"cannot read the roles file " + path};
    std::ostringstream text;
    text << in.rdbuf();
    auto catalog = parse(text.str(), limits);
    if (!catalog)
        return Failure{path + ": " + catalog.error()};
    return catalog;
}

// Stops at the first line that breaks a rule. The catalog is constructed only at the end, so a
// failure never yields a partial one.
Result<RoleCatalog> RoleCatalog::parse(std::string_view text, RoleFileLimits limits)
{
    if (!isValidUtf8(text))
        return Failure{"the roles are not valid UTF-8"};
    // Editors on Windows like to start a UTF-8 file with a byte order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::string> names;
    std::set<std::string_view> seen; // views into `text`, which outlives the loop
    std::string reply(kListReplyHead);
    std::size_t lineNumber = 0, lastRoleLine = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a final newline `end` is npos: substr then takes the rest, and `text` becomes
        // empty, which ends the loop. Blank lines are skipped but counted, so the numbers in
        // errors match an editor's.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            continue;
        // The carriage return of a CRLF file is trimmed with the blanks. For "  VIP \r" the first
        // kept index is 2 and the last is 4, so the length is 4 - 2 + 1 = 3.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const std::string where = lineTag(lineNumber);
        if (line == kNoRole)
            return Failure{where + "\"None\" is reserved for removing a role"};
        if (line == kPlaceholderRole)
            return Failure{where + "\"Loading\" is reserved: the tool shows it while the list loads"};
        // Names are compared byte for byte after trimming, so "Admin" and "admin" are two roles.
        if (!seen.insert(line).second)
            return Failure{where + "the role \"" + std::string(line) + "\" is listed twice"};
        if (const auto units = utf16Length(line); units > limits.maxNameUtf16Units)
            return Failure{where + "the role name is " + std::to_string(units) +
                           " UTF-16 code units long: the tool shows names of at most " +
                           std::to_string(limits.maxNameUtf16Units)};
        // Checked before the name is added: exactly maxRoles names pass, and the error points to
        // the first one beyond them.
        if (names.size() == limits.maxRoles)
            return Failure{where + "more than " + std::to_string(limits.maxRoles) +
                           " roles: the tool lists at most " + std::to_string(limits.maxRoles)};
        names.emplace_back(line);
        lastRoleLine = lineNumber;
        appendListEntry(reply, names.back(), names.size());
        if (reply.size() + kListReplyTail.size() > limits.maxReplyMemberSize)
            return Failure{where + "the role list's reply passes " +
                           std::to_string(limits.maxReplyMemberSize) +
                           " bytes here, the most the tool takes"};
    }
    if (names.empty())
        return Failure{"no roles are listed"};
    reply += kListReplyTail;
    std::string member = encodeGzipMember(reply);
    // The tool caps the compressed member too, which for a short list is the larger of the two.
    if (member.size() > limits.maxReplyMemberSize)
        return Failure{lineTag(lastRoleLine) + "the role list's compressed reply is " +
                       std::to_string(member.size()) + " bytes, more than the " +
                       std::to_string(limits.maxReplyMemberSize) + " the tool takes"};
    // The moves leave the names' and replies' text to the catalog without copying it.
    return RoleCatalog(std::move(names), std::move(reply), std::move(member));
}

// "None" is not found here, since parse refuses it as a name; RequestHandler accepts it
// separately.
bool RoleCatalog::contains(std::string_view role) const
{
    return lookup_.find(role) != lookup_.end();
}

} // namespace rolvane::server
