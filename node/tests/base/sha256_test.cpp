#include <openssl/sha.h>

#include "base/hex.hpp"
#include "base/sha256.hpp"

namespace ozra {
namespace {

Hash32 reference(ByteView data) {
    Hash32 out;
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

TEST(Sha256, MatchesReferenceAcrossBlockBoundaries) {
    for (std::size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 1000u, 4097u}) {
        Bytes data = pattern(n);
        EXPECT_EQ(Sha256::digest(data), reference(data)) << "length " << n;
        // Fed in uneven pieces, the running state gives the same digest.
        Sha256 h;
        for (std::size_t i = 0; i < n; i += 7) h.update(ByteView(data).subspan(i, std::min<std::size_t>(7, n - i)));
        EXPECT_EQ(h.finish(), reference(data)) << "pieces, length " << n;
    }
}

TEST(Sha256, KnownVector) {
    EXPECT_EQ(hex(Sha256::digest(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, CopiedStateForksIndependently) {
    Sha256 base;
    base.update(as_bytes("common prefix that spans more than one block of sixty-four bytes......"));
    Sha256 a = base, b = base;
    a.update(as_bytes("a"));
    b.update(as_bytes("b"));
    EXPECT_EQ(a.finish(), reference(as_bytes("common prefix that spans more than one block of sixty-four bytes......a")));
    EXPECT_EQ(b.finish(), reference(as_bytes("common prefix that spans more than one block of sixty-four bytes......b")));
    EXPECT_EQ(base.compressed_blocks(), 1u);
}

TEST(Sha256, DoubleHashFromMidstateMatchesPlainDoubleHash) {
    Bytes header = pattern(80);
    Sha256::Words mid = Sha256::initial_words;
    Sha256::compress(mid, header.data(), 1);
    Hash32 first = reference(header);
    EXPECT_EQ(sha256d_80_from_midstate(mid, header.data() + 64), reference(first));
    EXPECT_EQ(sha256d(header), reference(first));

    // Every byte of the tail reaches the digest.
    for (std::size_t i = 64; i < 80; ++i) {
        header[i] ^= static_cast<std::uint8_t>(i * 37 + 1);
        EXPECT_EQ(sha256d_80_from_midstate(mid, header.data() + 64), reference(reference(header))) << i;
    }
}

TEST(Sha256, EmptyViewWithNullPointer) {
    Sha256 h;
    h.update(ByteView{});
    h.update(as_bytes("abc"));
    h.update(nullptr, 0);
    EXPECT_EQ(hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace ozra
