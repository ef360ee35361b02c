/*
 * Walks a gzip-compressed ustar archive for two purposes: to add up the room it needs, and to
 * write its folders and files. Both passes stream it through their own reader, taking a 512-byte
 * header and then the entry's data padded to a whole record, until an all-zero record ends the
 * archive. Each step must consume exactly what the header announced, or the next header is read
 * from the wrong place. Names are checked before a path under the target is built from them.
 */
#include "archive.h"

#include "files.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace rolvane::updater {
namespace fs = std::filesystem;
namespace {

// Streams the archive's uncompressed bytes.
class GzipReader {
public:
    // A failed open or setup leaves ok_ false, so the first read fails and the callers report a
    // malformed archive.
    explicit GzipReader(const fs::path &path)
    {
#ifdef _WIN32
        file_ = _wfopen(path.c_str(), L"rb");
#else
        file_ = std::fopen(path.c_str(), "rb");
#endif
        // zlib takes null allocator fields as its defaults, and inflateEnd does no harm on a
        // zeroed stream when the file did not open.
        std::memset(&stream_, 0, sizeof stream_);
        // 15 is the largest window; adding 16 makes zlib accept a gzip wrapper and nothing else.
        ok_ = file_ && inflateInit2(&stream_, 15 + 16) == Z_OK;
    }
    ~GzipReader()
    {
        inflateEnd(&stream_);
        if (file_)
            std::fclose(file_);
    }
    GzipReader(const GzipReader &) = delete;
    GzipReader &operator=(const GzipReader &) = delete;

    // Exactly `size` bytes, or false.
    bool read(char *out, std::size_t size)
    {
        stream_.next_out = reinterpret_cast<Bytef *>(out);
        stream_.avail_out = static_cast<uInt>(size);
        while (ok_ && stream_.avail_out > 0) {
            if (stream_.avail_in == 0) {
                const std::size_t got = std::fread(input_, 1, sizeof input_, file_);
                if (got == 0)
                    return false;
                stream_.next_in = reinterpret_cast<Bytef *>(input_);
                stream_.avail_in = static_cast<uInt>(got);
            }
            const int status = inflate(&stream_, Z_NO_FLUSH);
            // The compressed stream may end exactly where a request does; ending earlier means a
            // cut-off record.
            if (status == Z_STREAM_END)
                return stream_.avail_out == 0;
            if (status != Z_OK)
                ok_ = false;
        }
        return ok_;
    }

private:
    FILE *file_ = nullptr;
    z_stream stream_;
    bool ok_ = false;
    char input_[65536];
};

// Reads a tar number: leading spaces, octal digits, then only spaces or NULs. Anything else clears
// `ok`, which is not set back to true here. "00000001750" gives 1000. Twelve octal digits need at
// most 36 bits, so the value cannot overflow.
std::uint64_t octal(const char *field, std::size_t length, bool &ok)
{
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + std::uint64_t(field[i] - '0');
    for (; i < length; ++i)
        if (field[i] != ' ' && field[i] != '\0')
            ok = false;
    return value;
}

// A relative path of plain names only (after the "./" that tar may put first).
bool safeName(const std::string &name)
{
    // Windows takes a backslash as a separator and a colon as a drive mark, so neither may appear
    // on any system.
    if (name.empty() || name.find('\\') != std::string::npos || name.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string piece = name.substr(start, end - start);
        // An empty piece covers a leading, doubled or trailing slash: "/etc" fails at its first
        // piece, "a/../b" at its second.
        if (piece.empty() || piece == "." || piece == "..")
            return false;
        if (end == name.size())
            return true;
        start = end + 1;
    }
}

} // namespace

Result<std::uint64_t> unpackedSize(const fs::path &archive)
{
    constexpr std::uint64_t block = 4096;
    const Failure bad{"The release archive is malformed."};
    GzipReader reader(archive);
    char header[512];
    std::string skipped(65536, '\0');
    std::uint64_t total = 0;
    while (true) {
        if (!reader.read(header, sizeof header))
            return bad;
        if (std::all_of(header, header + 512, [](char c) { return c == 0; }))
            return total;
        bool ok = std::memcmp(header + 257, "ustar", 5) == 0;
        const std::uint64_t size = header[156] == '5' ? 0 : octal(header + 124, 12, ok);
        if (!ok)
            return bad;
        // One block for the entry itself plus its data rounded up: 5000 bytes count 4096 + 8192 =
        // 12288, a folder 4096.
        total += block + (size + block - 1) / block * block;
        // The entry's data, padded to whole 512-byte records, is not needed here.
        for (std::uint64_t left = (size + 511) / 512 * 512; left > 0;) {
            const std::size_t chunk = std::size_t(std::min<std::uint64_t>(left, skipped.size()));
            if (!reader.read(skipped.data(), chunk))
                return bad;
            left -= chunk;
        }
    }
}

Result<bool> unpackRelease(const fs::path &archive, const fs::path &target)
{
    const Failure bad{"The release archive is malformed."};
    std::error_code error;
    fs::create_directories(target, error);
    if (error)
        return Failure{"The folder " + displayPath(target) + " cannot be made."};
    GzipReader reader(archive);
    char header[512];
    std::string buffer;
    bool anyFile = false;
    while (true) {
        if (!reader.read(header, sizeof header))
            return bad;
        if (std::all_of(header, header + 512, [](char c) { return c == 0; }))
            break; // the end-of-archive block
        bool ok = std::memcmp(header + 257, "ustar", 5) == 0;
        const std::uint64_t size = octal(header + 124, 12, ok);
        const std::uint64_t mode = octal(header + 100, 8, ok);
        // A name that fills its field has no terminating NUL, so the field's width bounds it.
        std::string name(header, strnlen(header, 100));
        const std::string prefix(header + 345, strnlen(header + 345, 155));
        if (!prefix.empty())
            name = prefix + "/" + name;
        // Folder entries end in a slash, which safeName would refuse as an empty last piece.
        while (name.size() > 1 && name.back() == '/')
            name.pop_back();
        while (name.starts_with("./"))
            name.erase(0, 2);
        const char type = header[156];
        // The archive's own root is the target, which exists already.
        if (ok && type == '5' && (name == "." || name.empty()))
            continue;
        if (!ok || !safeName(name))
            return bad;
        const fs::path path = target / fs::u8path(name);
        if (type == '5') {
            fs::create_directories(path, error);
            if (error)
                return Failure{"The folder " + displayPath(path) + " cannot be made."};
            continue;
        }
        if (type != '0' && type != '\0')
            return bad;
        fs::create_directories(path.parent_path(), error);
#ifdef _WIN32
        FILE *out = _wfopen(path.c_str(), L"wb");
#else
        FILE *out = std::fopen(path.c_str(), "wb");
#endif
        if (!out)
            return Failure{"The file " + displayPath(path) + " cannot be written."};
        std::uint64_t left = size;
        bool written = true;
        while (left > 0) {
            const std::size_t chunk = std::size_t(std::min<std::uint64_t>(left, 65536));
            buffer.resize(chunk);
            if (!reader.read(buffer.data(), chunk)) {
                std::fclose(out);
                return bad;
            }
            written = written && std::fwrite(buffer.data(), 1, chunk, out) == chunk;
            left -= chunk;
        }
        // Buffered bytes may fail to reach the file only at the close, so its result counts too.
        written = std::fclose(out) == 0 && written;
        if (!written)
            return Failure{"The file " + displayPath(path) + " cannot be written."};
        // 5000 bytes are followed by 120 of padding, which must be read to reach the next header.
        const std::size_t padding = std::size_t((512 - size % 512) % 512);
        if (padding > 0 && !reader.read(header, padding))
            return bad;
        // Any execute bit in the archive becomes execute for everyone; its other mode bits are not
        // applied.
        if (mode & 0111)
            fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, error);
        anyFile = true;
    }
    if (!anyFile)
        return bad;
    return true;
}

} // namespace rolvane::updater
