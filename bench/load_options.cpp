#include "load_options.h"

#include <stdexcept>

namespace rolvane::bench {

const char *loadUsage()
{
    return "usage: rolvane-loadgen --mode roles|assign|http --port PORT [--clients N] [--requests N]\n"
           "                       [--seconds S] [--role NAME]\n"
           "Opens a new connection to 127.0.0.1:PORT per request with N clients at once, until N requests\n"
           "or S seconds, and prints one line: requests/s and p50/p99 latency.\n";
}

std::optional<LoadOptions> parseLoadOptions(const std::vector<std::string> &args, std::string &error)
{
    LoadOptions options;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string &flag = args[i];
            if (i + 1 >= args.size()) {
                error = flag + " needs a value";
                return std::nullopt;
            }
            const std::string &value = args[++i];
            if (flag == "--mode") {
                if (value == "roles")
                    options.mode = LoadOptions::Mode::Roles;
                else if (value == "assign")
                    options.mode = LoadOptions::Mode::Assign;
                else if (value == "http")
                    options.mode = LoadOptions::Mode::Http;
                else
                    throw std::invalid_argument("--mode is roles, assign or http");
            } else if (flag == "--port") {
                const int port = std::stoi(value);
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
            } else {
                throw std::invalid_argument("unknown flag " + flag);
            }
        }
    } catch (const std::exception &e) {
        error = e.what();
        return std::nullopt;
    }
    return options;
}

} // namespace rolvane::bench
