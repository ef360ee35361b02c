/*
 * Splits a stream of gzip members into their contents. feed just queues bytes; next passes them to
 * inflate, gathers the output in content_ and returns at a member's end, leaving the bytes behind
 * it queued for the following call. A member that is still incomplete carries over in the zlib
 * state, content_ and consumed_. The first error closes the decoder for good.
 */
#include "wire/member_decoder.h"

#include <algorithm>
#include <zlib.h>

namespace rolvane {

struct MemberDecoder::Stream {
    z_stream zs{};
    bool ready = false;
    Stream() { ready = inflateInit2(&zs, 15 + 16) == Z_OK; }
    ~Stream()
    {
        if (ready)
            inflateEnd(&zs);
    }
};

MemberDecoder::MemberDecoder(std::size_t maxMemberSize)
    : stream_(std::make_unique<Stream>()), maxMemberSize_(maxMemberSize)
{
    // A constructor returns no status, so a failed set-up is reported by the first call of next.
    if (!stream_->ready)
        failed_ = true;
}

MemberDecoder::~MemberDecoder() = default;

void MemberDecoder::feed(std::string_view bytes)
{
    if (!failed_)
        pending_.append(bytes);
}

bool MemberDecoder::midMember() const
{
    // consumed_ covers bytes that inflate has already taken, pending_ those still waiting.
    return consumed_ > 0 || !pending_.empty();
}

MemberDecoder::Step MemberDecoder::fail(std::string message, bool tooLarge)
{
    // From here on feed drops its input and next returns an error, so neither buffer is needed
    // again.
    failed_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    content_.clear();
    content_.shrink_to_fit();
    return {Status::Error, {}, std::move(message), tooLarge};
}

MemberDecoder::Step MemberDecoder::next()
{
    if (failed_)
        return {Status::Error, {}, "the decoder has already failed"};
    z_stream &zs = stream_->zs;
    std::size_t offset = 0;
    constexpr std::size_t kChunk = 64 * 1024;
    int rc = Z_OK;
    while (offset < pending_.size()) {
        // Never hand inflate more compressed bytes than a member may have.
        const std::size_t room = maxMemberSize_ + 1 - std::min(consumed_, maxMemberSize_ + 1);
        if (room == 0)
            return fail("the reply's compressed member exceeds the size limit", true);
        const std::size_t in = std::min({pending_.size() - offset, room, std::size_t{1} << 30});
        // Output is bounded: one byte past the cap is enough to know the cap was passed.
        const std::size_t outRoom = std::min(kChunk, maxMemberSize_ + 1 - content_.size());
        // Grown by outRoom here and trimmed to what inflate wrote below. With a cap of 100 and 90
        // bytes held, outRoom is 11; filling it gives 101 and the member is refused.
        const std::size_t before = content_.size();
        content_.resize(before + outRoom);
        zs.next_in = reinterpret_cast<Bytef *>(pending_.data() + offset);
        zs.avail_in = static_cast<uInt>(in);
        zs.next_out = reinterpret_cast<Bytef *>(content_.data() + before);
        zs.avail_out = static_cast<uInt>(outRoom);
        rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t used = in - zs.avail_in;
        offset += used;
        consumed_ += used;
        content_.resize(before + outRoom - zs.avail_out);
        if (content_.size() > maxMemberSize_)
            return fail("the reply's content exceeds the size limit of " + std::to_string(maxMemberSize_) +
                            " bytes",
                        true);
        if (rc == Z_STREAM_END) {
            // Bytes after offset belong to the next member and stay.
            pending_.erase(0, offset);
            Step step{Status::Member, std::move(content_), {}};
            // A moved-from string has no specified value, so it is emptied explicitly.
            content_.clear();
            consumed_ = 0;
            inflateReset(&zs);
            return step;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
            return fail(std::string("the reply is not a valid gzip member: ") +
                        (zs.msg ? zs.msg : "corrupt data"));
        if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
            return fail("the gzip decoder failed");
        // Z_OK or Z_BUF_ERROR: go on while there is input or output to make.
        if (used == 0 && zs.avail_out != 0)
            break;
    }
    // inflate keeps what it needs of these bytes in its own state.
    pending_.erase(0, offset);
    return {Status::NeedMore, {}, {}};
}

} // namespace rolvane
