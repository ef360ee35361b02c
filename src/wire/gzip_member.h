#pragma once
// Compresses bytes into one complete gzip member, as the role-server wire expects.

#include <memory>
#include <string>
#include <string_view>

namespace rolvane {

// Level 6, memLevel 8, a 32 KiB window, default strategy, no dictionary; nothing before or
// after the member.
std::string encodeGzipMember(std::string_view bytes);

// The same encoding with one deflate stream kept for reuse: setting a stream up costs more than
// compressing a small message, which matters to a server that answers thousands per second.
// `level` other than 6 is for the server's replies only (0: stored, no compression); requests
// keep the settings above. Not thread-safe; one per thread.
class GzipMemberEncoder {
public:
    explicit GzipMemberEncoder(int level = 6);
    ~GzipMemberEncoder();
    GzipMemberEncoder(const GzipMemberEncoder &) = delete;
    GzipMemberEncoder &operator=(const GzipMemberEncoder &) = delete;

    std::string encode(std::string_view bytes);

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

} // namespace rolvane
