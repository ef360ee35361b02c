#pragma once
// A blocking HTTP/1.1 client for the tests of the metrics endpoint and of Prometheus: one request
// per connection, the reply read to the server's close.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace rolvane::test {

struct HttpReply {
    int status = 0; // 0: no reply
    std::string headers;
    std::string body;
    bool reset = false; // the server reset the connection, or closed it on bytes it never read
};

// Sends `request` as it is (the test's own bytes) to 127.0.0.1:port and reads until the close.
// `from`: any 127.0.0.0/8 address plays another client.
HttpReply httpExchange(std::uint16_t port, const std::string &request,
                       std::chrono::milliseconds patience = std::chrono::seconds(10),
                       const std::string &from = "127.0.0.1");
HttpReply httpGet(std::uint16_t port, const std::string &target);

// A metrics page's samples: "name{labels}" (as printed) to value.
std::map<std::string, double> parseMetrics(const std::string &page);

// Where promtool is; empty when it is not installed.
std::string promtoolPath();

} // namespace rolvane::test
