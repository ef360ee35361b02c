#pragma once
// How the fuzzers cut their input into pieces, as TCP may: piece sizes from 1 to 97 bytes drawn
// from the input's first byte, so that every input replays the same cuts.

#include <cstddef>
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

} // namespace rolvane::fuzz
