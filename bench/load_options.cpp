/*
 * Turns the load generator's command line into a LoadOptions and holds the usage text that goes
 * with a refusal. Arguments are read as pairs of flag and value, with limits checked as the values
 * come and the one rule that spans two flags left until the end. A bad value is thrown as an
 * exception inside the parser and leaves it as an empty result with the reason in the error
 * string. The user IDs of a filled store are also formed here, for sessions that draw from it.
 */
#include "load_options.h"

#include <cstdio>
#include <stdexcept>

namespace rolvane::bench {

const char *loadUsage()
{
    return "usage: rolvane-loadgen --mode roles|assign|http|raw --port PORT [--clients N] [--requests N]\n"
           "                       [--seconds S] [--role NAME] [--rps R] [--from 127.x.y.z] [--member FILE]\n"
           "                       [--path /PATH] [--users N]\n"
           "Opens a new connection to 127.0.0.1:PORT per request with N clients at once (or, with --rps,\n"
           "a new request every 1/R seconds whatever the replies), until N requests or S seconds, and\n"
           "prints one line: requests/s, p50/p99 latency, and the median wait from the reply to the\n"
           "server's end of data. Raw mode sends FILE's bytes and counts any\n"
           "gzip member in reply as answered; http mode asks GET PATH (default /) and counts a 200 only.\n"
           "Assign mode with --users N assigns users drawn at random from the N that bench/scale fills a\n"
           "store with (otherwise a new user each time).\n";
}

// Seven fixed digits and k padded to ten make the 17: k = 42 gives 76561190000000042@steam. The
// width holds for k from 0 to 9999999999, and the limit on --users keeps the highest index, N - 1,
// within that.
std::string userOfIndex(long long k)
{
    char id[32];
    std::snprintf(id, sizeof id, "7656119%010lld@steam", k);
    return id;
}

std::optional<LoadOptions> parseLoadOptions(const std::vector<std::string> &args, std::string &error)
{
    LoadOptions options;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string &flag = args[i];
            // Tested before the flag's name is looked at, so a lone or trailing flag gets this
            // message even when it is unknown.
            if (i + 1 >= args.size()) {
                error = flag + " needs a value";
                return std::nullopt;
            }
            // Steps past the value, so the loop moves two arguments per round. A flag given twice
            // keeps its last value.
            const std::string &value = args[++i];
            if (flag == "--mode") {
                if (value == "roles")
                    options.mode = LoadOptions::Mode::Roles;
                else if (value == "assign")
                    options.mode = LoadOptions::Mode::Assign;
                else if (value == "http")
                    options.mode = LoadOptions::Mode::Http;
                else if (value == "raw")
                    options.mode = LoadOptions::Mode::Raw;
                else
                    throw std::invalid_argument("--mode is roles, assign, http or raw");
            } else if (flag == "--port") {
                const int port = std::stoi(value);
                // Checked while still an int: 65536 cast to 16 bits would become port 0.
                if (port <= 0 || port > 65535)
                    throw std::invalid_argument("--port out of range");
                options.port = static_cast<std::uint16_t>(port);
            } else if (flag == "--clients") {
                options.clients = std::stoi(value);
                if (options.clients < 1 || options.clients > 1024)
                    throw std::invalid_argument("--clients is 1 to 1024");
            } else if (flag == "--requests") {
                options.maxRequests = std::stoll(value);
            } else if (flag == "--seconds") {
                options.seconds = std::stod(value);
            } else if (flag == "--role") {
                options.role = value;
            } else if (flag == "--rps") {
                options.rps = std::stod(value);
                // Negated as a whole so that NaN, which stod accepts as "nan", is refused too: its
                // comparisons are false.
                if (!(options.rps > 0 && options.rps <= 100000))
                    throw std::invalid_argument("--rps is above 0 and at most 100000");
            } else if (flag == "--from") {
                // Loopback only: the source picks which local client this is, never another host.
                if (value.rfind("127.", 0) != 0)
                    throw std::invalid_argument("--from must be within 127.0.0.0/8");
                options.from = value;
            } else if (flag == "--users") {
                options.users = std::stoll(value);
                if (options.users < 0 || options.users > 10000000000LL)
                    throw std::invalid_argument("--users is 0 to 10000000000");
            } else if (flag == "--member") {
                options.memberFile = value;
            } else if (flag == "--path") {
                // The path is pasted into the request line, where a space or line break would end
                // it early. The empty test comes first because front() needs a character.
                if (value.empty() || value.front() != '/' ||
                    value.find_first_of(" \r\n") != std::string::npos)
                    throw std::invalid_argument("--path starts with / and holds no space or line break");
                options.path = value;
            } else {
                throw std::invalid_argument("unknown flag " + flag);
            }
        }
    } catch (const std::exception &e) {
        error = e.what();
        return std::nullopt;
    }
    // Waits until all flags are read, since --mode and --member may come in either order.
    if (options.mode == LoadOptions::Mode::Raw && options.memberFile.empty()) {
        error = "raw mode needs --member FILE";
        return std::nullopt;
    }
    return options;
}

} // namespace rolvane::bench
