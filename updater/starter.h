#pragma once
// Windows: an elevated run of the updater has the tool started by the user's run that asked for the
// elevation, so that the tool comes back with the user's own token, as it was before the update.
// The user's run serves a named pipe while it waits for the elevated one; the elevated run asks
// it, over that pipe, to start a program (see start_request.h).

#include "core/result.h"
#include "start_request.h"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

namespace rolvane::updater {

class StarterPipe {
public:
    // A pipe with a fresh random name that embeds this process's id; made as the first and only
    // instance, so that no other process holds that name while this one lives.
    static Result<std::unique_ptr<StarterPipe>> create(const std::filesystem::path &installDir);
    ~StarterPipe();
    StarterPipe(const StarterPipe &) = delete;
    StarterPipe &operator=(const StarterPipe &) = delete;

    const std::wstring &name() const { return name_; }
    // Answers the requests of `client` (a process handle; any other process that connects is
    // dropped unanswered) until that process has ended. Starts only programs inside the install
    // folder, keeping their handles, so that their ids stay theirs while the client looks at them.
    void serveUntilExit(HANDLE client);

private:
    StarterPipe(HANDLE pipe, std::wstring name, std::filesystem::path installDir);
    HANDLE pipe_;
    std::wstring name_;
    std::filesystem::path installDir_;
};

// The elevated side: asks the process that serves `pipeName` (the one whose id the name holds) to
// start `program`; the started process's id.
Result<long> startThroughPipe(const std::wstring &pipeName, const StartRequest &request);

} // namespace rolvane::updater
