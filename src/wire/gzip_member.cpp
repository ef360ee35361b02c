/*
 * Compresses a text into one gzip member with a single deflate call into a buffer sized
 * beforehand, resetting the encoder's stream first so that no member depends on an earlier one.
 */
#include "wire/gzip_member.h"

#include <stdexcept>
#include <zlib.h>

namespace rolvane {

struct GzipMemberEncoder::Stream {
    z_stream zs{};
    explicit Stream(int level)
    {
        // Stored blocks use no hash table: the smallest keeps each reset from clearing 64 KiB.
        const int memLevel = level == 0 ? 1 : 8;
        // In zlib's window argument, 15 is the 32 KiB window and the added 16 selects the gzip
        // wrapper.
        if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~Stream() { deflateEnd(&zs); }
};

GzipMemberEncoder::GzipMemberEncoder(int level) : stream_(std::make_unique<Stream>(level)) {}

GzipMemberEncoder::~GzipMemberEncoder() = default;

std::string GzipMemberEncoder::encode(std::string_view bytes)
{
    z_stream &zs = stream_->zs;
    deflateReset(&zs);
    std::string out;
    // Sized for the worst case, since one Z_FINISH call must find room for everything.
    out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // total_out counts from the reset, so it is this member's length.
    out.resize(zs.total_out);
    if (rc != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish the member");
    return out;
}

std::string encodeGzipMember(std::string_view bytes)
{
    return GzipMemberEncoder().encode(bytes);
}

} // namespace rolvane
