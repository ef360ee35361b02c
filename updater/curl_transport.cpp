// The transport on libcurl, with https as the only protocol for requests and redirects alike.

#include "files.h"
#include "transport.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

namespace rolvane::updater {
namespace {

// Owns one libcurl handle for one request, so that every early return frees it. The handle keeps
// raw pointers to the caller's sink, which must live until the transfer ends.
struct Easy {
    Easy() : handle(curl_easy_init()) {}
    ~Easy() { curl_easy_cleanup(handle); }
    Easy(const Easy &) = delete;
    Easy &operator=(const Easy &) = delete;
    CURL *handle;
};

// Turns libcurl's code into a sentence for the user. Codes caused by the callbacks' own refusals
// are sorted out by the callers first, since here they would read as a general download failure.
Failure transferFailure(CURLcode code)
{
    switch (code) {
    // Comes from the https-only limits in setCommon, on the first address or on a redirect.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return Failure{"The update server sent the updater to an address that is not https."};
    case CURLE_TOO_MANY_REDIRECTS:
        return Failure{"The update server redirected too many times."};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        return Failure{"The update server's certificate is not trusted."};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return Failure{"The update server cannot be reached."};
    // Both the connect timeout and the low-speed limit in setCommon end with this code.
    case CURLE_OPERATION_TIMEDOUT:
        return Failure{"The update server stopped answering."};
    default:
        return Failure{std::string("The download failed: ") + curl_easy_strerror(code) + "."};
    }
}

class CurlTransport final : public Transport {
public:
    explicit CurlTransport(std::filesystem::path extraCaFile) : extraCaFile_(std::move(extraCaFile))
    {
        // libcurl's global setup is done once per process, however many transports are made.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    // Reads a small reply into memory, up to and including `limit` bytes. A 404 or 410 gives a
    // default Body instead of a failure, so the caller can tell a missing file from a broken
    // server.
    Result<Body> fetch(const std::string &url, std::uint64_t limit) override
    {
        Easy easy;
        struct Sink {
            std::string bytes;
            std::uint64_t limit;
            bool tooLarge = false;
        } sink{{}, limit};
        setCommon(easy.handle, url);
        curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
        // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is
        // variadic and could not convert it.
        curl_easy_setopt(
            easy.handle, CURLOPT_WRITEFUNCTION, +[](char *data, size_t, size_t count, void *user) -> size_t {
                auto *s = static_cast<Sink *>(user);
                // Checked before appending: with a limit of 1000 and 900 bytes held, a piece of
                // 200 is refused whole.
                if (s->bytes.size() + count > s->limit) {
                    s->tooLarge = true;
                    return CURL_WRITEFUNC_ERROR;
                }
                s->bytes.append(data, count);
                return count;
            });
        const CURLcode code = curl_easy_perform(easy.handle);
        // Looked at before the code, because the refused write reaches curl_easy_perform only as a
        // write error.
        if (sink.tooLarge)
            return Failure{"The update server sent more than the updater reads for " + url + "."};
        if (code != CURLE_OK)
            return transferFailure(code);
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status == 404 || status == 410)
            return Body{};
        // libcurl counts an HTTP error reply as a successful transfer, so the status needs its own
        // check.
        if (status != 200)
            return Failure{"The update server answered " + std::to_string(status) + " for " + url + "."};
        return Body{true, std::move(sink.bytes)};
    }

    // Makes one attempt at fetching the rest of the file. True means that the attempt ended
    // without a refusal, not that the file is complete: the caller must compare its size with
    // `total`. `offset` must be the file's present length, because the reply is appended at its
    // end.
    Result<bool> download(const std::string &url, const std::filesystem::path &file, std::uint64_t offset,
                          std::uint64_t total, const Progress &progress) override
    {
        FILE *out = std::fopen(file.c_str(), offset > 0 ? "ab" : "wb");
        if (!out)
            return Failure{"The staging file " + displayPath(file) + " cannot be written."};
        // What the write callback needs and what it leaves behind. Its flags tell apart refusals
        // that libcurl would all report as the same write error.
        struct Sink {
            FILE *out;
            const std::filesystem::path *file;
            std::uint64_t offset;  // where the file stood when this request was made
            std::uint64_t written; // bytes in the file now
            std::uint64_t total;
            CURL *handle;
            bool checked = false; // the reply's status has been looked at
            bool restarted = false;
            bool tooLarge = false;
            bool writeFailed = false;
            long status = 0;
        } sink{out, &file, offset, offset, total, nullptr};
        Easy easy;
        sink.handle = easy.handle;
        setCommon(easy.handle, url);
        if (offset > 0)
            curl_easy_setopt(easy.handle, CURLOPT_RESUME_FROM_LARGE, curl_off_t(offset));
        curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(
            easy.handle, CURLOPT_WRITEFUNCTION, +[](char *data, size_t, size_t count, void *user) -> size_t {
                auto *s = static_cast<Sink *>(user);
                // The status is looked at before the first byte is written, so that an error page
                // never ends up in the staging file.
                if (!s->checked) {
                    s->checked = true;
                    curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &s->status);
                    if (s->status != 200 && s->status != 206)
                        return CURL_WRITEFUNC_ERROR;
                    // A whole body where a part was asked for: start the file again.
                    if (s->status == 200 && s->offset > 0) {
                        // Reopening the same stream with "wb" empties the file. On failure the old
                        // stream is closed already and the pointer is null, which the close after
                        // the transfer allows for.
                        s->out = std::freopen(nullptr, "wb", s->out);
                        if (!s->out) {
                            s->writeFailed = true;
                            return CURL_WRITEFUNC_ERROR;
                        }
                        // The ceiling must count from zero again: resuming at 600 of 1000, a whole
                        // body of 1000 would otherwise reach 1600 and be refused.
                        s->written = 0;
                        s->restarted = true;
                    }
                }
                // The signed size is a ceiling: nothing past it is read, let alone kept.
                if (s->written + count > s->total) {
                    s->tooLarge = true;
                    return CURL_WRITEFUNC_ERROR;
                }
                if (std::fwrite(data, 1, count, s->out) != count) {
                    s->writeFailed = true;
                    return CURL_WRITEFUNC_ERROR;
                }
                s->written += count;
                return count;
            });
        struct ProgressData {
            const Progress *progress;
            Sink *sink;
            bool cancelled = false;
        } progressData{&progress, &sink};
        // libcurl calls the progress function only when this is switched off.
        curl_easy_setopt(easy.handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy.handle, CURLOPT_XFERINFODATA, &progressData);
        curl_easy_setopt(
            easy.handle, CURLOPT_XFERINFOFUNCTION,
            +[](void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                auto *p = static_cast<ProgressData *>(user);
                // Reports the file's size, so a resumed download goes on from where it stood. An
                // empty function means nobody listens; a false answer makes the callback return 1,
                // which aborts the transfer.
                if (*p->progress && !(*p->progress)(p->sink->written, p->sink->total)) {
                    p->cancelled = true;
                    return 1;
                }
                return 0;
            });
        const CURLcode code = curl_easy_perform(easy.handle);
        // Closed before any return, and before the file may be resized below. Bytes still buffered
        // are written here, so a failed close counts as a failed write.
        const bool closed = sink.out && std::fclose(sink.out) == 0;
        // The callbacks' own reasons go first; libcurl's code is more general than any of them.
        if (sink.tooLarge)
            return Failure{"The download is larger than its signed size."};
        if (sink.writeFailed || !closed)
            return Failure{"The staging file " + displayPath(file) + " cannot be written."};
        if (progressData.cancelled)
            return Failure{"The update was cancelled."};
        if (sink.checked && sink.status != 200 && sink.status != 206)
            return Failure{"The update server answered " + std::to_string(sink.status) +
                           " for the download."};
        // A server that cannot resume: the next attempt starts from the first byte.
        if (code == CURLE_RANGE_ERROR) {
            std::error_code error;
            std::filesystem::resize_file(file, 0, error);
            if (error)
                return Failure{"The staging file " + displayPath(file) + " cannot be written."};
            return true;
        }
        // A dropped connection leaves a short file for the caller to resume.
        if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING)
            return true;
        // Timeouts and failed connections end here as refusals, but the bytes already written stay
        // in the file.
        if (code != CURLE_OK)
            return transferFailure(code);
        // A reply without a body never ran the write callback, so its status has not been seen
        // yet.
        long status = 0;
        curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
        // Nothing past what the file holds: the caller finds the download short.
        if (status == 416)
            return true;
        if (status != 200 && status != 206)
            return Failure{"The update server answered " + std::to_string(status) + " for the download."};
        return true;
    }

private:
    // Options shared by both kinds of request. libcurl copies the strings it is given, so they
    // need not outlive this call.
    void setCommon(CURL *handle, const std::string &url) const
    {
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects have their own list; without it libcurl's default would also follow one to
        // plain http.
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
        // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
        // A server that stops sending for a minute has dropped the connection.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // No limit is set on the whole transfer, so a slow but steady download may take as long as
        // it needs.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "Rolvane-updater");
        if (!extraCaFile_.empty())
            curl_easy_setopt(handle, CURLOPT_CAINFO, extraCaFile_.c_str());
    }

    // When empty, libcurl's default certificates are used.
    std::filesystem::path extraCaFile_;
};

} // namespace

std::unique_ptr<Transport> makeTransport(const std::filesystem::path &extraCaFile)
{
    return std::make_unique<CurlTransport>(extraCaFile);
}

} // namespace rolvane::updater
