#pragma once
// The updater's one way to the network, https only: libcurl on Linux, WinHTTP on Windows (system
// proxy and certificate store). Redirects are followed to https addresses only.

#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace rolvane::updater {

// Bytes received so far and the total expected; false asks to stop (the user's Cancel).
using Progress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

class Transport {
public:
    virtual ~Transport() = default;

    // The whole body of a GET with status 200, at most `limit` bytes (more is a failure). A 404 is
    // nullopt-like: an empty optional, so that a missing signature can be told apart.
    struct Body {
        bool found = false;
        std::string bytes;
    };
    virtual Result<Body> fetch(const std::string &url, std::uint64_t limit) = 0;

    // Appends the bytes of `url` from `offset` on to `file` (which holds `offset` bytes already),
    // asking with a Range when `offset` > 0. Never lets the file grow past `total`. Succeeds when
    // the transfer ended or was dropped (the file may then be short, to be resumed); fails with a
    // sentence otherwise. A server that cannot resume leaves the file empty, to be started again.
    virtual Result<bool> download(const std::string &url, const std::filesystem::path &file,
                                  std::uint64_t offset, std::uint64_t total, const Progress &progress) = 0;
};

// The platform's transport. `caFile`, when not empty, holds the only roots trusted instead of the
// system's (the tests' own CA); the signature, not the certificate, is what the updater trusts.
std::unique_ptr<Transport> makeTransport(const std::filesystem::path &caFile);

} // namespace rolvane::updater
