#pragma once
// Streaming decoder of consecutive gzip members: fed bytes as they arrive, it yields each
// complete member's content and never holds more than a bounded amount of memory.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rolvane {

class MemberDecoder {
public:
    // Largest decompressed member, and largest compressed member, that is accepted.
    static constexpr std::size_t kMaxMemberSize = 16u * 1024u * 1024u;

    enum class Status { NeedMore, Member, Error };
    struct Step {
        Status status = Status::NeedMore;
        std::string content;   // the member's content, with Status::Member
        std::string error;     // what is wrong, with Status::Error
        bool tooLarge = false; // the error is a size limit, not corrupt data
    };

    explicit MemberDecoder(std::size_t maxMemberSize = kMaxMemberSize);
    ~MemberDecoder();
    MemberDecoder(const MemberDecoder &) = delete;
    MemberDecoder &operator=(const MemberDecoder &) = delete;

    // Adds bytes that arrived. Ignored once the decoder has failed.
    void feed(std::string_view bytes);
    // The next complete member, NeedMore, or Error. Call until it returns NeedMore or Error:
    // several members can be complete after one feed. An error is final.
    Step next();

    // True when bytes of an unfinished member are held (started but not complete).
    bool midMember() const;
    bool failed() const { return failed_; }

private:
    Step fail(std::string message, bool tooLarge = false);

    struct Stream;
    std::unique_ptr<Stream> stream_;
    std::size_t maxMemberSize_;
    std::string pending_;      // compressed bytes not yet given to inflate
    std::string content_;      // decompressed bytes of the member in progress
    std::size_t consumed_ = 0; // compressed bytes of the member in progress
    bool failed_ = false;
};

} // namespace rolvane
