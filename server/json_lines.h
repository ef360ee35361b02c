#pragma once
// The subcommands' rows as JSON lines, written straight into a buffer: no JSON value is built per
// row. The bytes are the ones nlohmann::json's dump(-1, ' ', false, replace) gives for the same
// object, which is what these subcommands printed before and what scripts reading them expect.

#include "store/store.h"

#include <string>
#include <string_view>
#include <utility>

namespace rolvane::server {

// Appends text as a JSON string, quotes included: '"' and '\' and the control characters escaped
// (\b \t \n \f \r, the others as \u00XX), everything else as it is, and each ill-formed UTF-8
// sequence (its longest start that could have been valid, or one byte) as U+FFFD.
void appendJsonString(std::string &out, std::string_view text);

// One row a line, '\n' included.
void appendAssignmentLine(std::string &out, const AssignmentRow &row);
// "note" only when the row has one.
void appendAuditLine(std::string &out, const AuditRow &row);

// Lines collected in one large buffer, handed on to `sink` each time it fills and once at the end.
template <typename Sink> class LineBuffer {
public:
    explicit LineBuffer(Sink sink) : sink_(std::move(sink)) { text_.reserve(kSize + kSize / 4); }
    std::string &text() { return text_; }
    // Called after each line.
    void lineDone()
    {
        if (text_.size() >= kSize)
            flush();
    }
    void flush()
    {
        if (!text_.empty())
            sink_(std::string_view(text_));
        text_.clear();
    }

private:
    static constexpr std::size_t kSize = 256 * 1024;
    Sink sink_;
    std::string text_;
};

} // namespace rolvane::server
