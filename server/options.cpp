/*
 * Turns the argument list into a CommandLine (mode, server options, audit filter) and holds the
 * help text. parseCommandLine walks the arguments once and hands values to small parsers, each of
 * which returns either a checked value or a Failure naming the flag; the first Failure ends the
 * parse. The database setting takes two steps: parsing only notes what was given, and
 * resolveDatabase, to be called before dbPath is used, then reads the file or takes the
 * environment's value. Messages built here quote what was typed through shownArgument, so that a
 * mistyped connection string does not end up in an error.
 */
#include "options.h"

#include "audit_time.h"
#include "wire/limits.h"
#include "wire/user_id.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace rolvane::server {
namespace {

// Also used for --rate, which is not a time but has the same needs: fractions and a bounded,
// finite value. The whole text must be the number: for "10s" from_chars stops at the "s", so `end`
// is not the end of the text and the value is refused. The exponent form is accepted, so "1e3" is
// 1000.
Result<double> parseSeconds(const std::string &flag, const std::string &text, bool zeroAllowed)
{
    double value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reads "nan" and "inf" as numbers. A NaN compares false with everything, so the
    // range checks alone would let it through; isfinite is what stops it.
    if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0 ||
        (!zeroAllowed && value == 0) || value > 86400)
        return Failure{flag + " needs a number" + (zeroAllowed ? " from 0" : " above 0") +
                       " up to 86400, not " + shownArgument(text)};
    return value;
}

// The target type is unsigned, so from_chars refuses "-1" instead of wrapping it to a huge size,
// and a number too large for size_t comes back as an error. "64k" fails because parsing stops
// before the "k". The upper end, 1u << 30, is the 1073741824 of the message and is itself allowed.
Result<std::size_t> parseBytes(const std::string &flag, const std::string &text)
{
    std::size_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size() || value < 16 || value > (1u << 30))
        return Failure{flag + " needs a byte count from 16 to 1073741824, not " + shownArgument(text)};
    return value;
}

// Takes whole numbers only, under the same strict reading as parseBytes. Zero is refused, so a
// connection cap cannot be switched off by setting it to 0.
Result<std::size_t> parseCount(const std::string &flag, const std::string &text)
{
    std::size_t value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size() || value < 1 || value > 1000000)
        return Failure{flag + " needs a count from 1 to 1000000, not " + shownArgument(text)};
    return value;
}

// Writes address and portOut only after both halves have passed, so a failed call leaves the
// options as they were. The `true` it returns carries nothing beyond success.
Result<bool> parseListen(const std::string &flag, const std::string &text, std::string &address,
                         std::uint16_t &portOut)
{
    // The last colon is the separator, since an IPv6 address has colons of its own: "[::1]:13000"
    // splits into "[::1]" and "13000".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return Failure{flag + " needs ADDRESS:PORT, not " + shownArgument(text)};
    std::string host = text.substr(0, colon);
    // make_address wants the bare address, so "[::1]" becomes "::1" here. The size test keeps a
    // lone "[" from being taken for a pair.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    // This overload reports through `ec` instead of throwing. It parses and does not resolve, so a
    // host name such as "localhost" is refused, and so is the empty host of ":13000".
    asio::ip::make_address(host, ec);
    if (ec)
        return Failure{flag + ": not an IP address: " + shownArgument(host)};
    const std::string portText = text.substr(colon + 1);
    // Wider than the 16-bit result, so 65536 is parsed and then refused by the range check, and
    // the cast below cannot cut anything off. Port 0 passes: it asks for a free port.
    unsigned port = 0;
    const auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || err != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return Failure{flag + ": not a port number: " + shownArgument(portText)};
    address = host;
    portOut = static_cast<std::uint16_t>(port);
    return true;
}

} // namespace

// Decides by plain substring tests, which lean towards hiding: a harmless path such as
// "bypass.txt" is withheld too, because it contains "pass". What passes the tests is quoted with
// its case kept. parseCommandLine also relies on the first character of the result, a double quote
// only when the text is shown, so the two forms must stay distinguishable that way.
std::string shownArgument(const std::string &text)
{
    std::string lower(text);
    // Lower-cases a copy used for matching only. The lambda takes unsigned char because tolower is
    // undefined for negative values, which bytes from 0x80 up would be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // A connection string in either form (a URI, key=value pairs), a user:password@host part, or
    // anything naming a password (in any case, percent-encoded "pass%77ord" included).
    if (lower.find("://") != std::string::npos || lower.find('=') != std::string::npos ||
        lower.find('@') != std::string::npos || lower.find("pass") != std::string::npos ||
        lower.find('%') != std::string::npos)
        return "(an argument not shown: it may hold a password)";
    std::string shown = "\"";
    // Control characters become "?", so an argument holding a line break cannot spread the message
    // over several lines. The cast keeps UTF-8 bytes, negative as signed char, from being counted
    // as control characters.
    for (char c : text)
        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return shown + "\"";
}

// A non-empty dbFile wins. Otherwise the environment counts only if neither flag was given, and an
// empty variable is treated like an unset one, which leaves the default path in dbPath. On failure
// dbPath is not changed.
Result<bool> resolveDatabase(ServerOptions &options, const char *environment)
{
    if (options.dbFile.empty()) {
        if (!options.dbGiven && environment && *environment)
            options.dbPath = environment;
        return true;
    }
    // The path is the operator's own, but a connection string given here by mistake is not shown.
    const std::string path = shownArgument(options.dbFile);
#ifndef _WIN32
    // As libpq treats its password file: one that others may read is refused, not used.
    struct stat info {};
    // stat follows symbolic links, so the type and mode judged below are those of the file a link
    // points to.
    if (::stat(options.dbFile.c_str(), &info) != 0)
        return Failure{"--db-file " + path + ": cannot be read"};
    // Keeps out directories, and pipes too, where opening for reading could wait for a writer.
    if (!S_ISREG(info.st_mode))
        return Failure{"--db-file " + path + ": not a regular file"};
    // 077 selects the group and other bits. Mode 0640 leaves 040 and is refused; 0600 and 0400
    // leave 0 and pass.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        // 07777 drops the file type bits that st_mode also carries, so at most four octal digits
        // are printed, such as "0640", and they fit the buffer with the terminator.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return Failure{"--db-file " + path + ": group or others may read or write it (mode " + mode +
                       "); allow its owner only (chmod 600)"};
    }
#endif
    std::ifstream in(options.dbFile, std::ios::binary);
    std::ostringstream text;
    // Inserting a stream buffer that yields no characters sets the failbit, so an empty file ends
    // here. One holding only blanks gets as far as the check after the trimming.
    if (!in || !(text << in.rdbuf()))
        return Failure{"--db-file " + path + ": cannot be read"};
    std::string db = text.str();
    // Drops the line ending that editors leave, LF or CRLF, along with other trailing whitespace.
    // Leading whitespace is kept.
    while (!db.empty() && std::isspace(static_cast<unsigned char>(db.back())))
        db.pop_back();
    // With the end trimmed, a CR or LF still present stands between two pieces of text, so the
    // file has more than one line. A NUL is refused because an interface taking C strings, as
    // libpq's does, would see only the part before it.
    if (db.empty() || db.size() > 65536 || db.find_first_of("\r\n") != std::string::npos ||
        db.find('\0') != std::string::npos)
        return Failure{"--db-file " + path + ": needs the connection string on one line"};
    options.dbPath = db;
    return true;
}

// The limits on roles and the environment variable's name are spliced in from their constants, but
// the flags' defaults are typed into the text. Changing a default in ServerOptions therefore means
// changing it here as well.
std::string usageText()
{
    // The raw literal ends at the first closing parenthesis directly followed by a double quote,
    // so the help text itself must not contain that pair.
    return R"(Usage:
  rolvane-server [FLAGS]                 serve role lists and role assignments
  rolvane-server assignments --db DB     print the current assignments, one JSON object per line
  rolvane-server audit --db DB [--user ID] [--since TIME] [--until TIME]
                                         print the audit log, one JSON object per line: all of it
                                         in the order written, or the rows of one user and/or a
                                         time span in time order (from an index)
  rolvane-server audit-archive --db DB --before TIME --to FILE
                                         move the audit rows older than TIME into FILE (gzip, one
                                         JSON object per line, as audit prints them) and record
                                         the archive in the log; safe while servers run

Audit flags:
  --user ID                  only this user's rows (its provider in any case: 7656@Steam)
  --since TIME               only rows written at TIME or later
  --until TIME               only rows written before TIME
  --before TIME              audit-archive: the rows written before TIME, in the log's order up to
                             the first that is not (a row written out of time order, by a server
                             whose clock was behind, and those after it wait for a later archive)
  --to FILE                  audit-archive: the archive, which must not exist yet. It is flushed to
                             disk before any row is removed; if the run is stopped in between, the
                             rows stay in the log, and a run with another FILE archives them again
  TIME is UTC as the audit log shows it, 2026-03-01T12:00:00.000Z, or shorter: 2026-03-01 (its
  midnight), 2026-03-01T12:00, 2026-03-01 12:00:30; an offset such as +02:00 instead of Z gives
  a local time

Flags:
  --listen ADDR:PORT         address to listen on (default 127.0.0.1:13000; port 0 picks a free one;
                             IPv6 as [::1]:13000). The actual address is printed on stdout.
  --db PATH|CONNINFO         SQLite database file (default rolvane.db), created when missing; or a
                             PostgreSQL connection string, shared by several role servers: a URI,
                             postgresql://rolvane@db.example:5432/roles?sslmode=verify-full, or
                             key=value pairs, "host=db.example port=5432 dbname=roles user=rolvane"
                             (any --db with "=" is PostgreSQL). The schema is created when missing;
                             libpq's environment applies. Keep the database's password in libpq's
                             password file (~/.pgpass, or the file PGPASSFILE names), or give the
                             whole string with --db-file or the environment variable )" +
           std::string(kDbEnvironment) + R"( (used
                             without --db and --db-file). A password written into --db is hidden
                             from the process's arguments once the server starts, but shows in ps
                             until then and stays in the shell's history
  --db-file PATH             read the value of --db from this file (one line), which only its owner
                             may read or write (chmod 600); the last of --db and --db-file counts
  --name NAME                this server's name in the audit rows it writes (default: the host name)
  --roles FILE               roles, one per line, in the order clients show them (default: a
                             built-in demo set); at most )" +
           std::to_string(kMaxListedRoles) + ", each at most " + std::to_string(kMaxRoleNameUtf16Units) +
           R"( UTF-16 units long,
                             what the tool shows in full
  --allow CIDR               address range allowed to connect, repeatable (default: loopback only,
                             127.0.0.0/8 and ::1/128); others get {"error":"address not allowed"}
  --rate N                   requests per second allowed per client address (default 100; 0: no limit)
  --idle-timeout SECONDS     time a connection has to deliver its complete request (default 10)
  --linger SECONDS           time to wait for the client to close after the reply when it sent
                             more than its request (default 2; otherwise the server closes at once)
  --write-timeout SECONDS    time a client has to take its reply (default 10)
  --stop-grace SECONDS       on SIGINT or SIGTERM, time left for replies still owed (default 5);
                             then assignments still queued are answered that nothing was stored,
                             those in the commit under way get their reply once it ends, and the
                             other connections are closed. A second signal exits at once
  --max-connections N        open client connections at most (default 1024); at the cap the oldest
                             connection that is owed nothing is dropped, else the oldest still
                             writing a role list, or the new one is refused.
                             Connections waiting for their assignment's commit have a budget of
                             their own of as many again (1024 at most), so role lists are answered
                             while the database is slow; past it assignments are refused at once
                             as busy, with nothing stored
  --max-connections-per-address N
                             the same per IPv4 address or IPv6 /64 (default 32)
  --max-request-bytes N      largest compressed request (default 65536)
  --max-content-bytes N      largest decompressed request (default 1048576)
  --send-buffer N            each connection's kernel send buffer (default: the system's, autotuned)
  --metrics ADDR:PORT        serve GET /metrics (Prometheus text format) and GET /healthz over HTTP
                             on this address (default: off; port 0 picks a free one, printed on
                             stdout). Loopback and the --allow ranges may connect.
  --help                     this text

There is no authentication and no encryption: serve loopback or a trusted network, narrow the
allowlist, or reach the server through a tunnel.
)";
}

// A flag given again overrides its earlier value, except --allow, which adds a range. Checks that
// involve several flags wait until the loop is done, so the order of the flags does not matter to
// them.
Result<CommandLine> parseCommandLine(const std::vector<std::string> &args)
{
    CommandLine command;
    ServerOptions &options = command.options;
    std::size_t i = 0;
    // A subcommand is recognised only as the first argument. Without one the mode stays Serve.
    if (!args.empty() && (args[0] == "assignments" || args[0] == "audit" || args[0] == "audit-archive")) {
        command.mode = args[0] == "audit"           ? Mode::Audit
                       : args[0] == "audit-archive" ? Mode::AuditArchive
                                                    : Mode::Assignments;
        ++i;
    }
    for (; i < args.size(); ++i) {
        std::string flag = args[i];
        std::string value;
        bool hasValue = false;
        // Splits at the first "=", so "--db=host=a port=5" gives the value "host=a port=5". rfind
        // with position 0 tests for the prefix. With "--db=" the value is empty but hasValue is
        // set, so the next argument is not consumed in its place and the flag's own check reports
        // it.
        if (const auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            hasValue = true;
        }
        // Tested before a value is demanded, so --help works as the last argument. Returning here
        // skips the final checks: "audit-archive --help" does not complain about a missing
        // --before.
        if (flag == "--help" || flag == "-h") {
            command.mode = Mode::Help;
            return command;
        }
        // The flags handled below all take a value. The next argument is used whatever it looks
        // like, so in "--stop-grace -1" the "-1" reaches parseSeconds and is refused there as out
        // of range.
        if (!hasValue) {
            if (i + 1 >= args.size())
                return Failure{flag.rfind("--", 0) == 0 ? shownArgument(flag) + " needs a value"
                                                        : "unknown argument " + shownArgument(flag)};
            value = args[++i];
        }
        // The order of the branches decides which flags a mode accepts: --db and --db-file come
        // first and work in all modes, then those tied to one subcommand, and the `!serving`
        // branch turns away the rest. A new serving flag belongs after that branch, a subcommand's
        // flag before it.
        const bool serving = command.mode == Mode::Serve;
        if (flag == "--db") {
            if (value.empty())
                return Failure{"--db needs a path or a PostgreSQL connection string"};
            // The last of --db and --db-file counts (a flag added to a service's own overrides it).
            options.dbPath = value;
            options.dbGiven = true;
            // resolveDatabase prefers dbFile whenever it is set, so an earlier --db-file has to be
            // cleared for this --db to count.
            options.dbFile.clear();
        } else if (flag == "--db-file") {
            if (value.empty())
                return Failure{"--db-file needs a path"};
            options.dbFile = value;
            // dbPath may still hold an earlier --db. That needs no clearing, as resolveDatabase
            // overwrites it with the file's content.
            options.dbGiven = true;
        } else if (command.mode == Mode::Audit && flag == "--user") {
            // Validity is checked on the value as typed; the filter then receives the canonical
            // form, not the typed one.
            if (!isValidUserId(value))
                return Failure{
                    "--user needs a user ID such as 7656@steam (an ID, \"@\" and steam, discord or "
                    "northwood), not " +
                    shownArgument(value)};
            command.audit.userId = canonicalUserId(value);
        } else if ((command.mode == Mode::Audit && (flag == "--since" || flag == "--until")) ||
                   (command.mode == Mode::AuditArchive && flag == "--before")) {
            // The three time flags share one parser, and the conditional below picks the field to
            // assign. --before goes into the same filter as the other two, as leadingBefore.
            auto time = parseAuditTime(flag, value);
            if (!time)
                return Failure{time.error()};
            (flag == "--since"   ? command.audit.since
             : flag == "--until" ? command.audit.until
                                 : command.audit.leadingBefore) = time.value();
        } else if (command.mode == Mode::AuditArchive && flag == "--to") {
            if (value.empty())
                return Failure{"--to needs a file"};
            command.archiveTo = value;
        } else if (!serving) {
            return Failure{"unknown flag for this subcommand: " + shownArgument(flag)};
        } else if (flag == "--listen") {
            if (auto r = parseListen(flag, value, options.listenAddress, options.listenPort); !r)
                return Failure{r.error()};
        } else if (flag == "--metrics") {
            if (auto r = parseListen(flag, value, options.metricsAddress, options.metricsPort); !r)
                return Failure{r.error()};
        } else if (flag == "--name") {
            // The lambda takes unsigned char so that UTF-8 bytes from 0x80 up pass; as negative
            // values they would fall below 0x20.
            if (value.empty() || value.size() > 255 ||
                std::any_of(value.begin(), value.end(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
                return Failure{"--name needs 1 to 255 characters without control characters"};
            options.name = value;
        } else if (flag == "--roles") {
            options.rolesFile = value;
        } else if (flag == "--allow") {
            auto cidr = Cidr::parse(value);
            // The parser's own message is used only if shownArgument is willing to show the value,
            // which its leading quote tells. Otherwise the message is built here from the withheld
            // form.
            if (!cidr)
                return Failure{"--allow: " + (shownArgument(value).front() == '"'
                                                  ? cidr.error()
                                                  : "not an address range: " + shownArgument(value))};
            options.allow.push_back(cidr.value());
        } else if (flag == "--rate") {
            // Zero is allowed because it means no limit. The ceiling of 86400 applies to the rate
            // as well.
            auto r = parseSeconds(flag, value, true);
            if (!r)
                return Failure{r.error()};
            options.rate = r.value();
        } else if (flag == "--idle-timeout" || flag == "--linger" || flag == "--write-timeout" ||
                   flag == "--stop-grace") {
            // Only --stop-grace may be 0, which leaves no time for replies still owed. The other
            // three must be above 0.
            auto r = parseSeconds(flag, value, flag == "--stop-grace");
            if (!r)
                return Failure{r.error()};
            (flag == "--linger"          ? options.lingerSeconds
             : flag == "--write-timeout" ? options.writeTimeoutSeconds
             : flag == "--stop-grace"    ? options.stopGraceSeconds
                                         : options.idleTimeoutSeconds) = r.value();
        } else if (flag == "--max-connections" || flag == "--max-connections-per-address") {
            auto r = parseCount(flag, value);
            if (!r)
                return Failure{r.error()};
            (flag == "--max-connections" ? options.maxConnections : options.maxConnectionsPerAddress) =
                r.value();
        } else if (flag == "--max-request-bytes" || flag == "--max-content-bytes" ||
                   flag == "--send-buffer") {
            // The minimum of 16 means that the 0 of sendBufferBytes, the system's own size, comes
            // only from leaving --send-buffer out.
            auto r = parseBytes(flag, value);
            if (!r)
                return Failure{r.error()};
            (flag == "--max-request-bytes"   ? options.maxRequestBytes
             : flag == "--max-content-bytes" ? options.maxContentBytes
                                             : options.sendBufferBytes) = r.value();
        } else {
            return Failure{"unknown flag " + shownArgument(flag)};
        }
    }
    // Both flags are required here. The cutoff is kept twice, in the filter that selects the rows
    // and in archiveBefore.
    if (command.mode == Mode::AuditArchive) {
        if (!command.audit.leadingBefore)
            return Failure{"audit-archive needs --before TIME"};
        if (command.archiveTo.empty())
            return Failure{"audit-archive needs --to FILE"};
        command.archiveBefore = *command.audit.leadingBefore;
    }
    // --since includes its own instant and --until excludes its own, so equal times would select
    // no rows. Hence "<=" rather than "<".
    if (command.audit.since && command.audit.until && *command.audit.until <= *command.audit.since)
        return Failure{"--until must be later than --since"};
    // Loopback is added only when no range was given, so a single --allow replaces it: who wants
    // both has to list loopback too. The literals are valid ranges, so value() has no failure to
    // meet.
    if (options.allow.empty()) {
        options.allow.push_back(Cidr::parse("127.0.0.0/8").value());
        options.allow.push_back(Cidr::parse("::1/128").value());
    }
    return command;
}

} // namespace rolvane::server
