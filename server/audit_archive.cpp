/*
 * Copies the oldest audit rows into a new gzip file of JSON lines and then removes those rows from
 * the store. Each row passes from the store's iteration through a line buffer into the gzip
 * stream, whose compressed bytes are hashed and written as they come. The order of steps carries
 * the guarantee: the stream is ended, the file and then its folder are synced, and only after that
 * is the store asked to remove rows. A failure before that request deletes the new file and leaves
 * the log as it was; a failure of the request itself keeps the file.
 */
#include "audit_archive.h"

#include "json_lines.h"
#include "log.h"
#include "open_store.h"
#include "sha256.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unistd.h>
#include <zlib.h>

namespace rolvane::server {
namespace {

// Reads errno, so it must run before any other call that could change it.
std::string systemError(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A gzip stream into a new file, hashed as its bytes are written.
class GzipFile {
public:
    // A throw from here means no destructor runs, so the descriptor has to be closed by hand once
    // open() has succeeded.
    explicit GzipFile(const std::string &path)
    {
        // O_EXCL: an archive is never overwritten, not even one made a moment ago by another run.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw std::runtime_error(errno == EEXIST
                                         ? "--to " + path + " exists: an archive is never overwritten"
                                         : systemError("cannot create " + path));
        // Window bits of 15 ask for the largest window, and the added 16 makes zlib write a gzip
        // header and trailer instead of its own format.
        if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            ::close(fd_);
            throw std::runtime_error("cannot start compressing");
        }
        ready_ = true;
    }
    ~GzipFile()
    {
        if (ready_)
            deflateEnd(&stream_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    GzipFile(const GzipFile &) = delete;
    GzipFile &operator=(const GzipFile &) = delete;

    void write(std::string_view text) { pump(text, Z_NO_FLUSH); }
    // Ends the stream and puts the file's bytes on disk; returns its SHA-256.
    std::string finish()
    {
        // Empty input with Z_FINISH drains what deflate still holds and writes the gzip trailer,
        // so the hash is complete only after this call.
        pump({}, Z_FINISH);
        if (::fsync(fd_) != 0)
            throw std::runtime_error(systemError("cannot flush the archive to disk"));
        if (::close(fd_) != 0) {
            // The descriptor counts as gone even when close() fails; -1 keeps the destructor from
            // closing that number a second time.
            fd_ = -1;
            throw std::runtime_error(systemError("cannot close the archive"));
        }
        fd_ = -1;
        return hash_.finishHex();
    }

private:
    // Hands one piece of text to deflate and writes out whatever it yields, which may be nothing,
    // since deflate gathers input before it emits a block.
    void pump(std::string_view text, int flush)
    {
        stream_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
        stream_.avail_in = static_cast<uInt>(text.size());
        unsigned char buffer[64 * 1024];
        int rc = Z_OK;
        do {
            stream_.next_out = buffer;
            stream_.avail_out = sizeof buffer;
            rc = deflate(&stream_, flush);
            // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the
            // previous round filled the buffer exactly and nothing was left.
            if (rc == Z_STREAM_ERROR)
                throw std::runtime_error("cannot compress");
            writeAll(buffer, sizeof buffer - stream_.avail_out);
        } while (stream_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    void writeAll(const unsigned char *data, std::size_t size)
    {
        // The hash covers the compressed bytes, so it can be compared with a plain SHA-256 of the
        // finished file.
        hash_.update(data, size);
        // write() may take fewer bytes than asked; the loop moves on by what was taken and repeats
        // a call that a signal interrupted.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error(systemError("cannot write the archive"));
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    bool ready_ = false;
    z_stream stream_{};
    updater::Sha256 hash_;
};

// The file's directory entry on disk too, so that the file is found after a power cut.
void syncDirectory(const std::filesystem::path &file)
{
    // A bare file name has an empty parent path, which stands for the current directory.
    auto folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(systemError("cannot open the folder " + folder.string()));
    const int rc = ::fsync(fd);
    // Saved because close() may overwrite errno before the message is built from it.
    const int error = errno;
    ::close(fd);
    if (rc != 0) {
        errno = error;
        throw std::runtime_error(systemError("cannot flush the folder " + folder.string() + " to disk"));
    }
}

} // namespace

int archiveAudit(const std::string &dbPath, const std::string &before, const std::string &file,
                 const std::string &serverName, std::ostream &out)
{
    const auto fail = [](const std::string &message) {
        std::fprintf(stderr, "rolvane-server: %s\n", message.c_str());
        return 1;
    };
    std::error_code ec;
    // Only a file database can be looked for on disk; a mistyped path is refused here, before the
    // store is opened.
    if (!isPostgres(dbPath) && !std::filesystem::exists(dbPath, ec))
        return fail("no database at " + dbPath);
    auto store = openStore(dbPath, serverName);
    if (!store)
        return fail(store.error());
    const std::filesystem::path path = std::filesystem::absolute(file, ec);
    if (ec)
        return fail("--to " + file + ": " + ec.message());

    ArchivedRows rows;
    std::string firstAt, lastAt, sha256;
    bool created = false;
    try {
        GzipFile archive(path.string());
        // Set only after the constructor has returned. If the file already existed, the
        // constructor threw and this is still false, so the handler below doesn't delete
        // somebody's earlier archive.
        created = true;
        AuditFilter leading;
        leading.leadingBefore = before;
        LineBuffer lines([&archive](std::string_view text) { archive.write(text); });
        auto read = store.value()->forEachAuditEntry(leading, [&](const AuditRow &row) {
            if (rows.count == 0)
                rows.firstId = row.id;
            rows.lastId = row.id;
            ++rows.count;
            // The earliest and latest times are tracked apart from the first and last IDs, so they
            // hold even if times don't rise with the IDs. Comparing strings is enough because the
            // log's time form sorts as text.
            if (firstAt.empty() || row.at < firstAt)
                firstAt = row.at;
            if (row.at > lastAt)
                lastAt = row.at;
            appendAuditLine(lines.text(), row);
            lines.lineDone();
        });
        if (!read)
            throw std::runtime_error("cannot read the audit log: " + read.error());
        // Lines still in the buffer must reach the archive before finish() ends the stream.
        lines.flush();
        sha256 = archive.finish();
        syncDirectory(path);
    } catch (const std::exception &e) {
        // Nothing is removed from the log: an unfinished file holds nothing that counts.
        if (created)
            std::filesystem::remove(path, ec);
        return fail(e.what());
    }
#ifdef ROLVANE_FAULT_HOOKS
    // Tests only (the rolvane-server-faults build): the run dies with the file on disk and nothing
    // removed yet, as a power cut or a kill at that moment leaves it.
    if (const char *kill = std::getenv("ROLVANE_FAULT_ARCHIVE_KILL"); kill && *kill)
        std::raise(SIGKILL);
#endif
    if (rows.count == 0) {
        // The file was created before it was known whether any row matched, so an empty archive is
        // taken away again; this counts as success.
        std::filesystem::remove(path, ec);
        out << "no audit rows before " << before << ": nothing archived\n";
        out.flush();
        return 0;
    }

    // The replace handler turns invalid UTF-8, possible in a file path, into U+FFFD. The default
    // would throw, and this line is outside the try block.
    const std::string note =
        nlohmann::ordered_json{{"archived", rows.count}, {"first_id", rows.firstId}, {"last_id", rows.lastId},
                               {"first_at", firstAt},    {"last_at", lastAt},        {"before", before},
                               {"file", path.string()},  {"sha256", sha256}}
            .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Only now, with the file on disk, are the rows removed: by the IDs written, all or none.
    auto removed =
        store.value()->removeArchived(rows, note, "audit-archive", isoTime(std::chrono::system_clock::now()));
    // The file stays here, unlike after the earlier failures, so a second run with the same path
    // stops at O_EXCL until it is moved or removed.
    if (!removed)
        return fail("the archived rows were not removed from the log: " + removed.error() + ". " +
                    path.string() +
                    " holds a copy of rows still in the log; remove it before archiving them again");
    out << "archived " << rows.count << " audit rows (IDs " << rows.firstId << " to " << rows.lastId << ", "
        << firstAt << " to " << lastAt << ") to " << path.string() << ", sha256 " << sha256 << "\n";
    out.flush();
    return 0;
}

} // namespace rolvane::server
