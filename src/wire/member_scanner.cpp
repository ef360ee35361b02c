/*
 * Finds where a gzip member ends while its bytes arrive, and inflates a whole member in a separate
 * step. feed runs the bytes through inflate into a scratch that is overwritten each round, appends
 * the compressed bytes it took to member_, and reports their number in used, so that the caller
 * knows where the next member begins. While status_ is anything but NeedMore, feed takes nothing.
 * inflateMember produces the content itself, with a stream of its own.
 */
#include "wire/member_scanner.h"

#include <algorithm>
#include <memory>
#include <vector>
#include <zlib.h>

namespace rolvane {
namespace {

constexpr std::size_t kScratch = 32 * 1024;

// zlib's state points back to its z_stream, so this object must stay at one address; that is why
// streams change hands by unique_ptr.
struct Inflater {
    z_stream zs{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&zs, 15 + 16) == Z_OK; }
    ~Inflater()
    {
        if (ready)
            inflateEnd(&zs);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
};

} // namespace

struct MemberScanner::Stream : Inflater {};

namespace {

// Inflate states are reused: setting one up (and its 32 KiB window) costs more than a small request.
std::vector<std::unique_ptr<MemberScanner::Stream>> &spareStreams()
{
    // One pool per thread needs no lock; a stream joins the pool of the thread that calls recycle.
    static thread_local std::vector<std::unique_ptr<MemberScanner::Stream>> spare;
    return spare;
}

// Bounds what a burst of scanners leaves behind on each thread; streams beyond it are freed.
constexpr std::size_t kMaxSpare = 64;

} // namespace

MemberScanner::MemberScanner(std::size_t maxCompressed, std::size_t maxContent)
    : maxCompressed_(maxCompressed), maxContent_(maxContent)
{
}

// Frees a stream still held instead of adding it to the spares.
MemberScanner::~MemberScanner() = default;

void MemberScanner::release()
{
    recycle();
    // Swapping gives the memory up, where clear would keep the capacity.
    std::string().swap(member_);
}

void MemberScanner::recycle()
{
    if (!stream_)
        return;
    auto &spare = spareStreams();
    // Reset before it is stored, so a spare can start a new member at once. After the move stream_
    // is null and the reset below does nothing; otherwise that reset frees the stream.
    if (stream_->ready && spare.size() < kMaxSpare && inflateReset(&stream_->zs) == Z_OK)
        spare.push_back(std::move(stream_));
    stream_.reset();
}

MemberScanner::Status MemberScanner::feed(std::string_view bytes, std::size_t &used)
{
    used = 0;
    if (status_ != Status::NeedMore || bytes.empty())
        return status_;
    if (!stream_) {
        auto &spare = spareStreams();
        if (!spare.empty()) {
            stream_ = std::move(spare.back());
            spare.pop_back();
        } else {
            stream_ = std::make_unique<Stream>();
        }
        if (!stream_->ready) {
            error_ = "the gzip decoder failed";
            return status_ = Status::Corrupt;
        }
    }
    // Shared by every scanner of the thread: the content is only looked through, never kept.
    static thread_local std::unique_ptr<char[]> scratch(new char[kScratch]);
    z_stream &zs = stream_->zs;
    const std::size_t room = maxCompressed_ - std::min(member_.size(), maxCompressed_);
    const std::size_t in = std::min({bytes.size(), room, std::size_t{1} << 30});
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    zs.avail_in = static_cast<uInt>(in);
    int rc = Z_OK;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(scratch.get());
        zs.avail_out = static_cast<uInt>(kScratch);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Tested before the stream's end, so a member whose last round crosses the limit is
        // refused too. total_out counts from the stream's last reset, across calls of feed.
        if (zs.total_out > maxContent_) {
            rc = Z_BUF_ERROR;
            status_ = Status::ContentTooLarge;
            break;
        }
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            error_ = rc == Z_DATA_ERROR && zs.msg ? zs.msg : "corrupt data";
            status_ = Status::Corrupt;
            break;
        }
        // Z_OK or Z_BUF_ERROR: go on while inflate filled the scratch (more output may follow).
        if (zs.avail_out != 0)
            break;
    }
    // Smaller than the input when the member ends inside it.
    used = in - zs.avail_in;
    member_.append(bytes.data(), used);
    if (status_ != Status::NeedMore) {
        release();
        return status_;
    }
    if (rc == Z_STREAM_END) {
        recycle();
        return status_ = Status::Complete;
    }
    // A member that ended was handled above: with a limit of 100, one ending at byte 100 is
    // Complete, one still open there is TooLarge.
    if (member_.size() >= maxCompressed_) {
        release();
        return status_ = Status::TooLarge;
    }
    return status_;
}

// True just for one whole member with nothing after it and at most maxContent bytes of content.
// After false, content may hold a part.
bool inflateMember(std::string_view member, std::string &content, std::size_t maxContent)
{
    static thread_local Inflater inflater;
    // Inflated into a scratch that is never cleared and appended from there: growing the string
    // by a whole scratch would zero 32 KiB for a request of a few dozen bytes.
    static thread_local const std::unique_ptr<char[]> scratch(new char[kScratch]);
    if (!inflater.ready)
        return false;
    z_stream &zs = inflater.zs;
    // Clears what an earlier call that returned early may have left in the shared stream.
    inflateReset(&zs);
    content.clear();
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(member.data()));
    zs.avail_in = static_cast<uInt>(member.size());
    for (;;) {
        // One byte past the limit is enough to detect an excess: with a limit of 10, the first
        // round has room for 11.
        const std::size_t room = std::min(kScratch, maxContent + 1 - content.size());
        zs.next_out = reinterpret_cast<Bytef *>(scratch.get());
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        content.append(scratch.get(), room - zs.avail_out);
        if (content.size() > maxContent)
            return false;
        if (rc == Z_STREAM_END)
            return zs.avail_in == 0;
        // Input used up with output room to spare means the member is cut short.
        if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0))
            return false;
    }
}

} // namespace rolvane
