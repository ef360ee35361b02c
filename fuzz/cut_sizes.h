#pragma once
// How the fuzzers cut their input into pieces, as TCP may: piece sizes from 1 to 97 bytes drawn
// from the input's first byte, so that every input replays the same cuts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace rolvane::fuzz {

inline std::vector<std::size_t> cutSizes(unsigned seed)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0, x = seed; i < 64; ++i) {
        x = x * 1103515245u + 12345u;
        cuts.push_back(1 + (x >> 8) % 97);
    }
    return cuts;
}

// A stream fuzzer's input: the first byte seeds the cut sizes, the rest is the stream.
struct StreamInput {
    std::string_view bytes;
    std::vector<std::size_t> cuts;
};

// Nothing for an empty input.
inline std::optional<StreamInput> streamInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return std::nullopt;
    return StreamInput{std::string_view(reinterpret_cast<const char *>(data + 1), size - 1),
                       cutSizes(data[0])};
}

// What `read` makes of the stream fed whole; aborts when feeding it in the cut pieces comes out
// otherwise, since a reader must not depend on how TCP splits its input.
template <typename Read> auto readWholeAndInPieces(const StreamInput &input, Read read)
{
    const auto whole = read(input.bytes, std::vector<std::size_t>{});
    if (!(whole == read(input.bytes, input.cuts)))
        std::abort();
    return whole;
}

} // namespace rolvane::fuzz
