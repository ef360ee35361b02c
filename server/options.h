#pragma once
// The server's command line: the serving flags and the subcommands.

#include "cidr.h"
#include "core/result.h"
#include "store/store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rolvane::server {

struct ServerOptions {
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 13000;
    std::string dbPath = "rolvane.db"; // or a postgresql:// URI
    bool dbGiven = false;              // --db or --db-file was given
    std::string dbFile;                // --db-file: where the connection string is read from
    std::string name;                  // in each audit row this server writes; empty: the host name
    std::string rolesFile;             // empty: the built-in demo roles
    std::vector<Cidr> allow;           // filled with loopback when no --allow is given
    double rate = 100;                 // requests per second per address; 0: no limit
    double idleTimeoutSeconds = 10;
    double lingerSeconds = 2;
    double writeTimeoutSeconds = 10; // to deliver a reply to a client that does not read
    double stopGraceSeconds = 5;     // after SIGINT/SIGTERM, for replies still owed
    std::size_t maxConnections = 1024;
    std::size_t maxConnectionsPerAddress = 32; // per IPv4 address or IPv6 /64
    std::size_t maxRequestBytes = 64 * 1024;   // compressed
    std::size_t maxContentBytes = 1024 * 1024; // decompressed
    std::size_t sendBufferBytes = 0;           // each connection's kernel send buffer; 0: the system's
    // The operators' HTTP endpoint (/metrics, /healthz); off while the address is empty.
    std::string metricsAddress;
    std::uint16_t metricsPort = 0;
};

enum class Mode { Serve, Assignments, Audit, AuditArchive, Help };

struct CommandLine {
    Mode mode = Mode::Serve;
    ServerOptions options;
    AuditFilter audit;         // audit: --user, --since, --until
    std::string archiveBefore; // audit-archive: --before, in the log's form
    std::string archiveTo;     // audit-archive: --to
};

// args excludes the program name.
Result<CommandLine> parseCommandLine(const std::vector<std::string> &args);
std::string usageText();

// The environment variable that may hold the database (a connection string) instead of --db.
inline constexpr const char *kDbEnvironment = "ROLVANE_DB";
// Fills dbPath from --db-file (a file only its owner may read or write) or, with neither --db nor
// --db-file, from the environment's value (`environment` may be null).
Result<bool> resolveDatabase(ServerOptions &options, const char *environment);
// A command-line argument as an error may quote it: never one that may hold a password (it looks
// like a connection string or names a password).
std::string shownArgument(const std::string &text);

} // namespace rolvane::server
