// SHA-256 against the FIPS 180-4 example digests, fed whole and in uneven pieces.

#include "sha256.h"

#include <gtest/gtest.h>

namespace rolvane::updater {
namespace {

struct Vector {
    std::string input;
    const char *digest;
};

const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the length no longer fits in the first block's padding.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigestsWholeAndInPieces)
{
    for (const auto &vector : vectors) {
        EXPECT_EQ(sha256Hex(vector.input), vector.digest) << vector.input.size() << " bytes whole";
        // Pieces of 1, 2, ... 70 bytes cross every block boundary in a different place.
        Sha256 hash;
        std::size_t at = 0;
        for (std::size_t piece = 1; at < vector.input.size(); piece = piece % 70 + 1) {
            const std::size_t take = std::min(piece, vector.input.size() - at);
            hash.update(vector.input.data() + at, take);
            at += take;
        }
        EXPECT_EQ(hash.finishHex(), vector.digest) << vector.input.size() << " bytes in pieces";
    }
}

} // namespace
} // namespace rolvane::updater
