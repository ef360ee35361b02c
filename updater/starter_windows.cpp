/*
 * Runs both ends of a named pipe over which one process has another start programs.
 * StarterPipe::create puts its own process id into the pipe's name; serveUntilExit then takes one
 * connection at a time, checks the client's id, and decodes, starts and answers until the client
 * process ends. startThroughPipe reads the id back from the name, compares it with the real server
 * before sending, and exchanges one request for one answer. The serving side begins its operations
 * overlapped, sharing one event, and waits in complete, so that the client's end also stops a
 * wait; the asking side simply blocks.
 */
#include "starter.h"

#include "programs.h"
#include "utf16.h"

#include <sddl.h>

#include <optional>
#include <random>

namespace rolvane::updater {
namespace fs = std::filesystem;
namespace {

constexpr wchar_t namePrefix[] = L"\\\\.\\pipe\\rolvane-updater-";

// Process 1234 gives the prefix, "1234-" and 32 hex digits of four random bits each, 128 bits in
// all.
std::wstring randomPipeName()
{
    std::random_device random;
    std::wstring name = namePrefix + std::to_wstring(GetCurrentProcessId()) + L"-";
    static constexpr wchar_t hex[] = L"0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        name += hex[random() & 15];
    return name;
}

// The id of the process that made the pipe `name`, as the name says.
std::optional<ULONG> pipeOwner(const std::wstring &name)
{
    if (name.rfind(namePrefix, 0) != 0)
        return std::nullopt;
    const auto digits = name.substr(std::size(namePrefix) - 1);
    const auto end = digits.find(L'-');
    // The dash's position is the number of digits: at least one, and at most the ten of the
    // largest 32-bit number.
    if (end == 0 || end == std::wstring::npos || end > 10)
        return std::nullopt;
    ULONG id = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (digits[i] < L'0' || digits[i] > L'9')
            return std::nullopt;
        id = id * 10 + ULONG(digits[i] - L'0');
    }
    return id;
}

// Who may open the pipe: this user, SYSTEM, and the administrators (an administrator who gave
// permission may be another user). Which of them is served is decided by process id.
PSECURITY_DESCRIPTOR pipeSecurity()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    std::wstring user;
    DWORD size = 0;
    // This call is meant to fail: it reports the size the buffer needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    LPWSTR sid = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &sid)) {
        user = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    if (user.empty())
        return nullptr;
    // P keeps inherited entries out. Administrators get read and write, just what startThroughPipe
    // asks for when it opens the pipe.
    const std::wstring sddl = L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)(A;;GRGW;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return nullptr;
    return descriptor;
}

// Waits for an overlapped operation begun with `begun` (its return value) to complete, or for
// `client` to end. The bytes it moved; nullopt when it failed or the client ended first.
std::optional<DWORD> complete(HANDLE pipe, OVERLAPPED &overlapped, BOOL begun, HANDLE client)
{
    // Reads the last error of the operation itself, so no other call may come between beginning it
    // and calling this.
    if (!begun && GetLastError() != ERROR_IO_PENDING)
        return std::nullopt;
    // The event stands first because the lowest signalled index is returned: a finished operation
    // counts even if the client has ended too.
    HANDLE waits[] = {overlapped.hEvent, client};
    DWORD moved = 0;
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        // Cancelling is just a request. The wait that follows holds until Windows is done with the
        // buffer and the OVERLAPPED, which belong to the caller and may be gone after the return.
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
        return std::nullopt;
    }
    if (!GetOverlappedResult(pipe, &overlapped, &moved, FALSE))
        return std::nullopt;
    return moved;
}

} // namespace

StarterPipe::StarterPipe(HANDLE pipe, std::wstring name, fs::path installDir)
    : pipe_(pipe), name_(std::move(name)), installDir_(std::move(installDir))
{
}

StarterPipe::~StarterPipe()
{
    CloseHandle(pipe_);
}

Result<std::unique_ptr<StarterPipe>> StarterPipe::create(const fs::path &installDir)
{
    PSECURITY_DESCRIPTOR descriptor = pipeSecurity();
    if (!descriptor)
        return Failure{"The updater cannot describe who may use its pipe."};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring name = randomPipeName();
    HANDLE pipe = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        DWORD(maxStartMessage), DWORD(maxStartMessage), 0, &attributes);
    // Taken before LocalFree, which may change it.
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE)
        return Failure{"The updater cannot make its pipe (error " + std::to_string(error) + ")."};
    return std::unique_ptr<StarterPipe>(new StarterPipe(pipe, name, installDir));
}

void StarterPipe::serveUntilExit(HANDLE client)
{
    // The open handle keeps this id from passing to another process, so ids can be compared below;
    // it must stay open for the whole call.
    const DWORD clientId = GetProcessId(client);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
        return;
    for (;;) {
        ResetEvent(overlapped.hEvent);
        const BOOL connected = ConnectNamedPipe(pipe_, &overlapped);
        const DWORD error = GetLastError();
        if (!connected && error == ERROR_NO_DATA) { // came and went before it was seen
            DisconnectNamedPipe(pipe_);
            continue;
        }
        // ERROR_PIPE_CONNECTED means the client came before ConnectNamedPipe: it is connected
        // already and the event will not be signalled, so waiting would last until the client
        // ends.
        if (!(!connected && error == ERROR_PIPE_CONNECTED) &&
            !complete(pipe_, overlapped, connected || error == ERROR_IO_PENDING, client))
            break;
        ULONG id = 0;
        if (GetNamedPipeClientProcessId(pipe_, &id) && id == clientId) {
            // One request after another until the client closes its end.
            for (;;) {
                // A longer request does not fit one message read; the read fails and the
                // connection is dropped without an answer.
                std::string request(maxStartMessage, '\0');
                ResetEvent(overlapped.hEvent);
                const BOOL read =
                    ReadFile(pipe_, request.data(), DWORD(request.size()), nullptr, &overlapped);
                const auto got = complete(pipe_, overlapped, read, client);
                if (!got)
                    break;
                // Cut to what arrived, as the NULs left in the buffer would make the JSON
                // malformed.
                request.resize(*got);
                const auto decoded = decodeStartRequest(request, installDir_);
                const std::string answer =
                    encodeStartAnswer(decoded ? startProgram(decoded->program, decoded->environment)
                                              : Result<long>(Failure{decoded.error()}));
                ResetEvent(overlapped.hEvent);
                const BOOL written =
                    WriteFile(pipe_, answer.data(), DWORD(answer.size()), nullptr, &overlapped);
                if (!complete(pipe_, overlapped, written, client))
                    break;
            }
        }
        // A closed connection and an ended process both lead here; the process alone decides
        // whether to serve on.
        if (WaitForSingleObject(client, 0) != WAIT_TIMEOUT)
            break;
        DisconnectNamedPipe(pipe_);
    }
    CloseHandle(overlapped.hEvent);
}

Result<long> startThroughPipe(const std::wstring &pipeName, const StartRequest &request)
{
    const auto owner = pipeOwner(pipeName);
    if (!owner)
        return Failure{"the pipe's name " + narrow(pipeName) + " is not the updater's"};
    HANDLE pipe = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // The pipe has one instance, busy while another process is connected (and dropped).
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Identification only: the user's run cannot act as the administrator through the pipe.
        pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        error = GetLastError();
        if (pipe != INVALID_HANDLE_VALUE || error != ERROR_PIPE_BUSY)
            break;
        // Up to 50 waits of 100 ms, about five seconds. The result does not matter: another
        // process may take the instance first, so CreateFileW is tried again either way.
        WaitNamedPipeW(pipeName.c_str(), 100);
    }
    if (pipe == INVALID_HANDLE_VALUE)
        return Failure{"its pipe cannot be opened (error " + std::to_string(error) + ")"};
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server) || server != *owner) {
        CloseHandle(pipe);
        return Failure{"its pipe is held by another process"};
    }
    // A client's end starts in byte mode; in message mode one ReadFile returns one whole answer.
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    const std::string message = encodeStartRequest(request);
    std::string answer(maxStartMessage, '\0');
    DWORD moved = 0;
    // ReadFile runs second and overwrites the count of bytes written, so `moved` ends up as the
    // answer's length.
    const bool asked = WriteFile(pipe, message.data(), DWORD(message.size()), &moved, nullptr) &&
                       ReadFile(pipe, answer.data(), DWORD(answer.size()), &moved, nullptr);
    error = GetLastError();
    CloseHandle(pipe);
    if (!asked)
        return Failure{"its pipe broke (error " + std::to_string(error) + ")"};
    answer.resize(moved);
    return decodeStartAnswer(answer);
}

} // namespace rolvane::updater
