// The transport on WinHTTP: the system's proxy settings and certificate store, https only for
// requests and redirects alike. Reads stop at the caller's limit; nothing past it is kept.

#include "files.h"
#include "transport.h"

#include "utf16.h"

#include <windows.h>

#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

namespace rolvane::updater {
namespace {

struct Handle {
    HINTERNET h = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET handle) : h(handle) {}
    ~Handle()
    {
        if (h)
            WinHttpCloseHandle(h);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

Failure transferFailure(DWORD code)
{
    switch (code) {
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_REDIRECT_FAILED:
        return Failure{"The update server sent the updater to an address that is not https."};
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
        return Failure{"The update server's certificate is not trusted."};
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        // What WinHTTP reports for a certificate it refused during the handshake, among others.
        return Failure{"The secure connection to the update server failed."};
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return Failure{"The update server cannot be reached."};
    case ERROR_WINHTTP_TIMEOUT:
        return Failure{"The update server stopped answering."};
    default:
        return Failure{"The download failed (WinHTTP error " + std::to_string(code) + ")."};
    }
}

// The errors after which a shorter file is kept for a resumed attempt.
bool droppedConnection(DWORD code)
{
    return code == ERROR_WINHTTP_CONNECTION_ERROR || code == ERROR_WINHTTP_TIMEOUT ||
           code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

// One request whose headers have arrived.
struct Exchange {
    Handle connection;
    Handle request;
    DWORD status = 0;
};

std::wstring header(HINTERNET request, DWORD query)
{
    DWORD size = 0;
    WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return {};
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(size / sizeof(wchar_t));
    return value;
}

class WinHttpTransport final : public Transport {
public:
    WinHttpTransport()
    {
        // The system's proxy, PAC included where Windows offers it; the older default otherwise.
        session_.h = WinHttpOpen(L"Rolvane-updater", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (!session_.h)
            session_.h = WinHttpOpen(L"Rolvane-updater", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session_.h) {
            // Resolve, connect, send; a server that sends nothing for a minute has dropped the connection.
            WinHttpSetTimeouts(session_.h, 30000, 30000, 30000, 60000);
        }
    }

    Result<Body> fetch(const std::string &url, std::uint64_t limit) override
    {
        auto exchange = open(url, 0);
        if (!exchange)
            return Failure{exchange.error()};
        const DWORD status = exchange.value()->status;
        if (status == 404 || status == 410)
            return Body{};
        if (status != 200)
            return statusFailure(*exchange.value(), status, " for " + url);
        Body body{true, {}};
        char buffer[16384];
        for (;;) {
            // One byte more than the limit tells a body that is too long from one that fits.
            const std::uint64_t room = limit - body.bytes.size() + 1;
            DWORD read = 0;
            if (!WinHttpReadData(exchange.value()->request.h, buffer,
                                 DWORD(std::min<std::uint64_t>(sizeof buffer, room)), &read))
                return transferFailure(GetLastError());
            if (read == 0)
                return body;
            if (body.bytes.size() + read > limit)
                return Failure{"The update server sent more than the updater reads for " + url + "."};
            body.bytes.append(buffer, read);
        }
    }

    Result<bool> download(const std::string &url, const std::filesystem::path &file, std::uint64_t offset,
                          std::uint64_t total, const Progress &progress) override
    {
        auto exchange = open(url, offset);
        if (!exchange) {
            if (droppedConnection(lastError_))
                return true;
            return Failure{exchange.error()};
        }
        HINTERNET request = exchange.value()->request.h;
        const DWORD status = exchange.value()->status;
        // Nothing past what the file holds: the caller finds the download short.
        if (status == 416)
            return true;
        if (status != 200 && status != 206)
            return statusFailure(*exchange.value(), status, " for the download");
        bool restart = offset > 0 && status == 200; // a whole body where a part was asked for
        if (status == 206) {
            // A part that does not start where the file ends cannot be appended: start again.
            const std::wstring range = header(request, WINHTTP_QUERY_CONTENT_RANGE);
            const std::wstring expected = L"bytes " + std::to_wstring(offset) + L"-";
            if (range.rfind(expected, 0) != 0) {
                std::error_code error;
                std::filesystem::resize_file(file, 0, error);
                if (error)
                    return Failure{"The staging file " + displayPath(file) + " cannot be written."};
                return true;
            }
        }
        FILE *out = _wfopen(file.c_str(), offset > 0 && !restart ? L"ab" : L"wb");
        if (!out)
            return Failure{"The staging file " + displayPath(file) + " cannot be written."};
        std::uint64_t written = restart ? 0 : offset;
        char buffer[65536];
        Result<bool> outcome = true;
        for (;;) {
            if (progress && !progress(written, total)) {
                outcome = Failure{"The update was cancelled."};
                break;
            }
            // The signed size is a ceiling: at most one byte past it is read, and none is kept.
            const std::uint64_t room = total - std::min(total, written) + 1;
            DWORD read = 0;
            if (!WinHttpReadData(request, buffer, DWORD(std::min<std::uint64_t>(sizeof buffer, room)),
                                 &read)) {
                const DWORD code = GetLastError();
                if (!droppedConnection(code))
                    outcome = transferFailure(code);
                break;
            }
            if (read == 0)
                break;
            if (written + read > total) {
                outcome = Failure{"The download is larger than its signed size."};
                break;
            }
            if (std::fwrite(buffer, 1, read, out) != read) {
                outcome = Failure{"The staging file " + displayPath(file) + " cannot be written."};
                break;
            }
            written += read;
        }
        if (std::fclose(out) != 0 && outcome)
            outcome = Failure{"The staging file " + displayPath(file) + " cannot be written."};
        return outcome;
    }

private:
    Result<Exchange *> open(const std::string &url, std::uint64_t offset)
    {
        lastError_ = 0;
        if (!session_.h)
            return Failure{"The updater cannot use the system's HTTP service."};
        const std::wstring wide = widen(url);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwHostNameLength = DWORD(-1);
        parts.dwUrlPathLength = DWORD(-1);
        parts.dwExtraInfoLength = DWORD(-1);
        if (!WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts) ||
            parts.nScheme != INTERNET_SCHEME_HTTPS)
            return Failure{"The address " + url + " is not an https address."};
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        // The fragment is the client's own.
        if (const auto hash = path.find(L'#'); hash != std::wstring::npos)
            path.resize(hash);
        if (path.empty())
            path = L"/";

        exchange_ = std::make_unique<Exchange>();
        exchange_->connection.h = WinHttpConnect(session_.h, host.c_str(), parts.nPort, 0);
        if (!exchange_->connection.h)
            return fail(GetLastError());
        exchange_->request.h =
            WinHttpOpenRequest(exchange_->connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
        HINTERNET request = exchange_->request.h;
        if (!request)
            return fail(GetLastError());
        // Redirects are followed to https only (an http one comes back as the 3xx itself), five at most.
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
        WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        DWORD redirects = 5;
        WinHttpSetOption(request, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
        std::wstring headers;
        if (offset > 0)
            headers = L"Range: bytes=" + std::to_wstring(offset) + L"-\r\n";
        if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                headers.empty() ? 0 : DWORD(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(request, nullptr))
            return fail(GetLastError());
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
            return fail(GetLastError());
        exchange_->status = status;
        return exchange_.get();
    }

    Failure fail(DWORD code)
    {
        lastError_ = code;
        return transferFailure(code);
    }

    static Failure statusFailure(const Exchange &exchange, DWORD status, const std::string &what)
    {
        if (status >= 300 && status < 400) {
            const std::string location = narrow(header(exchange.request.h, WINHTTP_QUERY_LOCATION));
            if (location.rfind("https://", 0) != 0)
                return Failure{"The update server sent the updater to an address that is not https."};
            return Failure{"The update server redirected too many times."};
        }
        return Failure{"The update server answered " + std::to_string(status) + what + "."};
    }

    Handle session_;
    std::unique_ptr<Exchange> exchange_;
    DWORD lastError_ = 0;
};

} // namespace

std::unique_ptr<Transport> makeTransport(const std::filesystem::path &extraCaFile)
{
    // WinHTTP trusts the system's store only; roots of a file's own are not taken (a test CA goes
    // into the store instead).
    (void)extraCaFile;
    return std::make_unique<WinHttpTransport>();
}

} // namespace rolvane::updater
