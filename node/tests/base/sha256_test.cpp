// The midstate reference uses the low-level OpenSSL calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
#include <vector>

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

// The nonce scan against OpenSSL: a header's candidates are the nonces whose
// double SHA-256 ends in a word that, byte-reversed, is at most the limit.
class Sha256NonceScan : public ::testing::Test {
protected:
    Sha256NonceScan() : header(pattern(80)) {
        SHA256_Init(&openssl_mid);
        SHA256_Update(&openssl_mid, header.data(), 64);
        Sha256::compress(mid, header.data(), 1);
    }

    std::uint32_t leading_word(std::uint32_t nonce) {
        std::uint8_t tail[16];
        std::memcpy(tail, header.data() + 64, 12);
        for (int i = 0; i < 4; ++i) tail[12 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        SHA256_CTX ctx = openssl_mid;
        Hash32 first, second;
        SHA256_Update(&ctx, tail, 16);
        SHA256_Final(first.data(), &ctx);
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, first.data(), first.size());
        SHA256_Final(second.data(), &ctx);
        return std::uint32_t{second[31]} << 24 | std::uint32_t{second[30]} << 16 | std::uint32_t{second[29]} << 8 |
               second[28];
    }

    using Scan = std::uint64_t (*)(const Sha256::Words&, const std::uint8_t*, std::uint64_t, std::uint64_t,
                                   std::uint32_t);

    // Every candidate of [begin, end), found by restarting after each one.
    std::vector<std::uint64_t> candidates(Scan scan, std::uint64_t begin, std::uint64_t end, std::uint32_t limit) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t from = begin;;) {
            const std::uint64_t hit = scan(mid, header.data() + 64, from, end, limit);
            EXPECT_GE(hit, from);
            EXPECT_LE(hit, end);
            if (hit >= end) return out;
            out.push_back(hit);
            from = hit + 1;
        }
    }

    std::vector<std::uint64_t> expected(std::uint64_t begin, std::uint64_t end, std::uint32_t limit) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t n = begin; n < end; ++n)
            if (leading_word(static_cast<std::uint32_t>(n)) <= limit) out.push_back(n);
        return out;
    }

    Bytes header;
    SHA256_CTX openssl_mid;
    Sha256::Words mid = Sha256::initial_words;
};

TEST_F(Sha256NonceScan, EveryNonceOfMillionsDecidedAsTheFullHash) {
    // About one nonce in 4096 passes: millions of nonces give hundreds of
    // candidates, each one found again, and every other nonce refused.
    constexpr std::uint64_t count = 3u << 20;
    constexpr std::uint32_t limit = 0x000fffff;
    const std::vector<std::uint64_t> want = expected(0, count, limit);
    ASSERT_GT(want.size(), 300u);
    EXPECT_EQ(candidates(sha256d_80_scan, 0, count, limit), want);
}

TEST_F(Sha256NonceScan, RangesOfAnyLengthAndAlignmentUpToTheLastNonce) {
    // Ranges that do not fill whole groups of lanes, at odd starts, at the top
    // of the 32-bit space, with limits that pass none, some, every nonce.
    const std::uint64_t top = std::uint64_t{1} << 32;
    struct Range {
        std::uint64_t begin, end;
    };
    for (const Range r : {Range{0, 1}, Range{5, 7}, Range{3, 14}, Range{1021, 1024}, Range{top - 9, top},
                          Range{top - 1, top}, Range{top - 4096 - 3, top}, Range{77, 77}}) {
        for (std::uint32_t limit : {0u, 0x0fffffffu, 0x7fffffffu, 0xffffffffu}) {
            const std::vector<std::uint64_t> want = expected(r.begin, r.end, limit);
            EXPECT_EQ(candidates(sha256d_80_scan, r.begin, r.end, limit), want) << r.begin << " " << limit;
            EXPECT_EQ(candidates(sha256d_80_scan_portable, r.begin, r.end, limit), want) << r.begin << " " << limit;
        }
    }
}

TEST_F(Sha256NonceScan, LimitComparesTheWholeLeadingWord) {
    // A nonce whose leading word equals the limit passes; one below the word
    // does not. Nonces whose leading words differ only in their low or only in
    // their high byte tell a full comparison from a partial one.
    for (std::uint32_t nonce : {0u, 1u, 2u, 3u, 4u, 1000u, 0xfffffffeu}) {
        const std::uint32_t word = leading_word(nonce);
        for (Scan scan : {Scan{sha256d_80_scan}, Scan{sha256d_80_scan_portable}}) {
            EXPECT_EQ(scan(mid, header.data() + 64, nonce, nonce + 1ull, word), nonce);
            if (word > 0) {
                EXPECT_EQ(scan(mid, header.data() + 64, nonce, nonce + 1ull, word - 1), nonce + 1ull);
            }
            if ((word & 0xff) != 0xff) {
                EXPECT_EQ(scan(mid, header.data() + 64, nonce, nonce + 1ull, (word & ~0xffu) | 0xffu), nonce);
            }
            if (word >= 0x01000000) {
                EXPECT_EQ(scan(mid, header.data() + 64, nonce, nonce + 1ull, (word & 0x00ffffffu) | 0xff),
                          nonce + 1ull);
            }
        }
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
