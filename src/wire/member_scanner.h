#pragma once
// Collects one gzip member as its bytes arrive and finds where it ends, checking its CRC and its
// size caps on the way, while keeping only the compressed bytes: the content is inflated into a
// scratch buffer and dropped. An unfinished request then costs its compressed bytes and one
// inflate state, not its content; the content is made once the member is known to be whole.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rolvane {

class MemberScanner {
public:
    enum class Status { NeedMore, Complete, TooLarge, ContentTooLarge, Corrupt };

    MemberScanner(std::size_t maxCompressed, std::size_t maxContent);
    ~MemberScanner();
    MemberScanner(const MemberScanner &) = delete;
    MemberScanner &operator=(const MemberScanner &) = delete;

    // Takes arriving bytes; `used` tells how many belonged to the member (the rest follow it).
    // Once it has returned anything but NeedMore, it takes nothing more.
    Status feed(std::string_view bytes, std::size_t &used);
    Status status() const { return status_; }
    // The complete member, with Complete.
    std::string_view member() const { return member_; }
    // What is wrong, with Corrupt.
    const std::string &error() const { return error_; }
    // Compressed bytes held so far.
    std::size_t held() const { return member_.size(); }
    // Frees the inflate state and the bytes.
    void release();

    struct Stream; // an inflate state; public so that the spare ones can be pooled

private:
    void recycle();
    std::unique_ptr<Stream> stream_;
    std::size_t maxCompressed_;
    std::size_t maxContent_;
    std::string member_;
    std::string error_;
    Status status_ = Status::NeedMore;
};

// Inflates a complete member into `content` (replaced). False when it is not one complete member
// of at most maxContent bytes of content.
bool inflateMember(std::string_view member, std::string &content, std::size_t maxContent);

} // namespace rolvane
