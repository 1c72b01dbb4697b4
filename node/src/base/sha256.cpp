/*
 * Computes SHA-256 and its double form, with separate routines for 80-byte headers whose first 64
 * bytes are already compressed into a midstate. Block compression goes through one function
 * pointer, set at program start to the SHA-instruction kernel where the processor supports it and
 * to plain C++ otherwise. Hash objects buffer partial blocks and pad a copy when finishing. The
 * header routines take the rest of the header and either return the full double digest or scan a
 * nonce range, comparing only the digest's last word with a limit. Both scan versions must report
 * the same nonce for the same input.
 */
#include "base/sha256.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace ozra {
namespace {

// The alignment is required: the SHA kernels load four constants at a time with _mm_load_si128,
// which faults on an address that is not a multiple of 16.
alignas(16) constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_portable(Sha256::Words& s, const std::uint8_t* data, std::size_t count) {
    for (; count > 0; --count, data += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = read_u32_be(data + 4 * i);
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            // Word 16, for example, is built from words 0, 1, 9 and 14. Sums wrap modulo 2^32, as
            // the algorithm requires.
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
            std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, and the sum is the starting
        // state of the next block.
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
    }
}

#if defined(__x86_64__)
#define OZRA_SHANI __attribute__((target("sha,sse4.1,ssse3")))

// The state in the ABEF/CDGH register form of the SHA instructions.
struct ShaniState {
    __m128i abef;
    __m128i cdgh;
};

OZRA_SHANI inline ShaniState shani_load(const Sha256::Words& s) {
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[0]));
    __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[4]));
    // Lanes from low to high: a b c d becomes b a d c here, and e f g h becomes h g f e below.
    // Joining the halves then gives f e b a and h g d c, which is ABEF and CDGH read from the high
    // lane down.
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
    return {_mm_alignr_epi8(tmp, cdgh, 8), _mm_blend_epi16(cdgh, tmp, 0xF0)};
}

// The eight state words in order, four per register, one word per lane.
OZRA_SHANI inline void shani_words(const ShaniState& st, __m128i& h0123, __m128i& h4567) {
    // Undoes shani_load: f e b a turns into a b e f and h g d c into g h c d, after which the low
    // halves form a b c d's start and the high halves complete each register.
    const __m128i tmp = _mm_shuffle_epi32(st.abef, 0x1B);
    const __m128i cdgh = _mm_shuffle_epi32(st.cdgh, 0xB1);
    h0123 = _mm_blend_epi16(tmp, cdgh, 0xF0);
    h4567 = _mm_alignr_epi8(cdgh, tmp, 8);
}

// One block; m holds its sixteen message words, one per lane, in order.
OZRA_SHANI inline __attribute__((always_inline)) void shani_block(ShaniState& st, __m128i m[4]) {
    // Kept for the final addition, because the rounds overwrite both registers.
    const __m128i abef_save = st.abef;
    const __m128i cdgh_save = st.cdgh;
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        if (g >= 4) {
            __m128i shifted = _mm_alignr_epi8(m[(g - 1) & 3], m[(g - 2) & 3], 4);
            // m is a ring of the last four message groups, and group g replaces group g - 4 in
            // place. The shifted part supplies the words seven back: for g = 4 these are words 9
            // to 12, taken from groups 2 and 3.
            __m128i next = _mm_add_epi32(_mm_sha256msg1_epu32(m[g & 3], m[(g - 3) & 3]), shifted);
            m[g & 3] = _mm_sha256msg2_epu32(next, m[(g - 1) & 3]);
        }
        __m128i msg = _mm_add_epi32(m[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(&K[4 * g])));
        // The instruction does two rounds and returns the new ABEF, while the old ABEF serves as
        // the new CDGH. The two variables therefore swap roles here and swap back with the second
        // call.
        st.cdgh = _mm_sha256rnds2_epu32(st.cdgh, st.abef, msg);
        // The instruction reads only the two low lanes, so the upper pair of words is moved down
        // for the next two rounds.
        msg = _mm_shuffle_epi32(msg, 0x0E);
        st.abef = _mm_sha256rnds2_epu32(st.abef, st.cdgh, msg);
    }
    st.abef = _mm_add_epi32(st.abef, abef_save);
    st.cdgh = _mm_add_epi32(st.cdgh, cdgh_save);
}

// Reverses the bytes within each 32-bit lane. Applying it twice restores the input, so the same
// mask serves for reading message words and for writing the digest.
OZRA_SHANI inline __m128i shani_byte_swap() { return _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL); }

OZRA_SHANI void compress_shani(Sha256::Words& s, const std::uint8_t* data, std::size_t count) {
    const __m128i byte_swap = shani_byte_swap();
    // The state stays in register form across all blocks and is converted back once at the end.
    ShaniState st = shani_load(s);
    for (; count > 0; --count, data += 64) {
        __m128i m[4];
        for (int g = 0; g < 4; ++g)
            m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
        shani_block(st, m);
    }
    __m128i h0123, h4567;
    shani_words(st, h0123, h4567);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[0]), h0123);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[4]), h4567);
}

// The nonce search's inner loop, kept in registers from the tail of the
// header to the second digest: the first digest becomes the second block's
// message without a trip through memory.
OZRA_SHANI Hash32 sha256d_80_shani(const Sha256::Words& midstate, const std::uint8_t* tail) {
    const __m128i byte_swap = shani_byte_swap();
    ShaniState st = shani_load(midstate);
    // The tail gives words 0 to 3, word 4 holds the padding's leading one bit, and word 15 the
    // length of the whole header, 80 * 8 = 640 bits, since the midstate already covers the first
    // 64 bytes.
    __m128i m[4] = {_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)), byte_swap),
                    _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u)), _mm_setzero_si128(),
                    _mm_set_epi32(80 * 8, 0, 0, 0)};
    shani_block(st, m);

    __m128i second[4];
    shani_words(st, second[0], second[1]);
    second[2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
    // The second hash covers the 32-byte first digest, so its length is 256 bits.
    second[3] = _mm_set_epi32(32 * 8, 0, 0, 0);
    st = shani_load(Sha256::initial_words);
    shani_block(st, second);

    __m128i h0123, h4567;
    shani_words(st, h0123, h4567);
    Hash32 out;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_shuffle_epi8(h0123, byte_swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16), _mm_shuffle_epi8(h4567, byte_swap));
    return out;
}

// The nonce scan over the 80-byte header: per nonce, the second block of the
// first hash and the second hash, each from state held in registers. Words
// 0-2 of the second block and the rounds that use only words 0-1 are the same
// for every nonce and are done once per call. LANES consecutive nonces run
// interleaved: one nonce leaves the round unit waiting on its latency. The
// second hash stops after round 61, which settles its last word (the
// leading word of the byte-reversed hash); everything else is left to the
// caller's exact check of the few candidates.
constexpr int SCAN_LANES = 4;
// The second hash starts from the initial words, so its last digest word is the final h plus this
// one.
constexpr std::uint32_t IV_LAST_WORD = Sha256::initial_words[7];

// Message group g (four words, from the schedule once g >= 4) and its round
// pairs for every lane; `full` false stops after the first pair.
template <int L>
OZRA_SHANI inline __attribute__((always_inline)) void shani_group_lanes(int g, __m128i (&abef)[L],
                                                                        __m128i (&cdgh)[L], __m128i (&m)[L][4],
                                                                        bool full) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&K[4 * g]));
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) {
        if (g >= 4) {
            __m128i shifted = _mm_alignr_epi8(m[l][(g - 1) & 3], m[l][(g - 2) & 3], 4);
            __m128i next = _mm_add_epi32(_mm_sha256msg1_epu32(m[l][g & 3], m[l][(g - 3) & 3]), shifted);
            m[l][g & 3] = _mm_sha256msg2_epu32(next, m[l][(g - 1) & 3]);
        }
        __m128i msg = _mm_add_epi32(m[l][g & 3], k);
        // This writes the new ABEF into cdgh. When `full` is false the swap back does not happen,
        // so the caller finds the newest state in cdgh and not in abef.
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], msg);
        if (full) {
            msg = _mm_shuffle_epi32(msg, 0x0E);
            abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], msg);
        }
    }
}

// The first nonce of [begin, begin + L) whose last digest word passes, or
// begin + L when none does.
template <int L>
OZRA_SHANI inline __attribute__((always_inline)) std::uint64_t shani_scan_lanes(
    std::uint64_t begin, const ShaniState& mid, __m128i cdgh_after_two, __m128i tail_words, std::uint32_t limit) {
    const __m128i k0 = _mm_load_si128(reinterpret_cast<const __m128i*>(&K[0]));
    __m128i abef[L], cdgh[L], m[L][4];
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) {
        // Positions are 64-bit so that a range may end at 2^32, one past the largest nonce.
        const auto nonce = static_cast<std::uint32_t>(begin + l);
        // The header stores the nonce with its low byte first, but message words are read high
        // byte first. Nonce 1 is thus the bytes 01 00 00 00 and the word 0x01000000.
        m[l][0] = _mm_insert_epi32(tail_words, static_cast<int>(__builtin_bswap32(nonce)), 3);
        m[l][1] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
        m[l][2] = _mm_setzero_si128();
        m[l][3] = _mm_set_epi32(80 * 8, 0, 0, 0);
        // Rounds 2 and 3 carry the nonce; rounds 0 and 1 were done once.
        cdgh[l] = cdgh_after_two;
        abef[l] = _mm_sha256rnds2_epu32(mid.abef, cdgh_after_two, _mm_shuffle_epi32(_mm_add_epi32(m[l][0], k0), 0x0E));
    }
#pragma GCC unroll 16
    for (int g = 1; g < 16; ++g) shani_group_lanes<L>(g, abef, cdgh, m, true);

    const ShaniState initial = shani_load(Sha256::initial_words);
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) {
        // Completes the first hash by adding the midstate, which the shared group function does
        // not do.
        ShaniState first{_mm_add_epi32(abef[l], mid.abef), _mm_add_epi32(cdgh[l], mid.cdgh)};
        shani_words(first, m[l][0], m[l][1]);
        m[l][2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
        m[l][3] = _mm_set_epi32(32 * 8, 0, 0, 0);
        abef[l] = initial.abef;
        cdgh[l] = initial.cdgh;
    }
#pragma GCC unroll 16
    // Fifteen full groups cover rounds 0 to 59; the half group after them adds rounds 60 and 61.
    for (int g = 0; g < 15; ++g) shani_group_lanes<L>(g, abef, cdgh, m, true);
    shani_group_lanes<L>(15, abef, cdgh, m, false);

    // After round 61 the register holds a, b, e, f; f is e of round 60, which
    // moves on unchanged to become the last word h after round 63.
#pragma GCC unroll 8
    for (int l = 0; l < L; ++l) {
        // Lane 0 holds f. Adding the initial word gives the digest word, and the byte swap below
        // reads its bytes in reverse, as the portable scan does.
        const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(cdgh[l])) + IV_LAST_WORD;
        if (__builtin_bswap32(last) <= limit) return begin + l;
    }
    // One past the batch means no hit. With one lane that is begin + 1, which the caller tells
    // apart from begin.
    return begin + L;
}

OZRA_SHANI std::uint64_t sha256d_80_scan_shani(const Sha256::Words& midstate, const std::uint8_t* tail,
                                               std::uint64_t begin, std::uint64_t end, std::uint32_t limit) {
    // The load takes sixteen bytes but only twelve are read from the tail. The fourth word stays
    // zero until each lane inserts its nonce, and rounds 0 and 1 do not use it.
    std::uint8_t words[16] = {};
    std::memcpy(words, tail, 12);
    const __m128i tail_words =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words)), shani_byte_swap());
    const ShaniState mid = shani_load(midstate);
    const __m128i cdgh_after_two = _mm_sha256rnds2_epu32(
        mid.cdgh, mid.abef, _mm_add_epi32(tail_words, _mm_load_si128(reinterpret_cast<const __m128i*>(&K[0]))));
    // begin must not exceed end, as the difference is unsigned. A range of ten nonces runs as two
    // batches of four, and the loop below takes the last two singly.
    while (end - begin >= SCAN_LANES) {
        const std::uint64_t hit = shani_scan_lanes<SCAN_LANES>(begin, mid, cdgh_after_two, tail_words, limit);
        if (hit != begin + SCAN_LANES) return hit;
        begin += SCAN_LANES;
    }
    for (; begin < end; ++begin) {
        if (shani_scan_lanes<1>(begin, mid, cdgh_after_two, tail_words, limit) == begin) return begin;
    }
    return end;
}

// Tests the three features named in OZRA_SHANI, since running those functions without them would
// raise an illegal instruction. A CPUID leaf that is not available counts as no support.
bool cpu_has_sha_extensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = ecx & (1u << 9);
    const bool sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = ebx & (1u << 29);
    return ssse3 && sse41 && sha;
}
#endif

using Kernel = void (*)(Sha256::Words&, const std::uint8_t*, std::size_t);

Kernel choose_kernel() {
#if defined(__x86_64__)
    if (cpu_has_sha_extensions()) return compress_shani;
#endif
    return compress_portable;
}

const Kernel kernel = choose_kernel();

Hash32 to_digest(const Sha256::Words& words) {
    Hash32 out;
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(words[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(words[i]);
    }
    return out;
}

void write_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

}  // namespace

void Sha256::compress(Words& words, const std::uint8_t* blocks, std::size_t count) { kernel(words, blocks, count); }

bool Sha256::uses_hardware() { return kernel != compress_portable; }

Sha256& Sha256::update(const void* data, std::size_t size) {
    // An empty view may carry a null pointer, which memcpy must not see.
    if (size == 0) return *this;
    auto p = static_cast<const std::uint8_t*>(data);
    // fill_ stays below 64 between calls. A started block is topped up first, because bytes must
    // be compressed in the order they arrive.
    if (fill_ > 0) {
        std::size_t take = std::min(size, 64 - fill_);
        std::memcpy(partial_.data() + fill_, p, take);
        fill_ += take;
        p += take;
        size -= take;
        if (fill_ < 64) return *this;
        kernel(words_, partial_.data(), 1);
        ++blocks_;
        fill_ = 0;
    }
    // Whole blocks go to the kernel straight from the input. With 10 bytes buffered and 200 given,
    // 54 complete the first block, 128 are compressed here and 18 are left for the buffer.
    if (size >= 64) {
        std::size_t whole = size / 64;
        kernel(words_, p, whole);
        blocks_ += whole;
        p += whole * 64;
        size -= whole * 64;
    }
    if (size > 0) {
        std::memcpy(partial_.data(), p, size);
        fill_ = size;
    }
    return *this;
}

Sha256& Sha256::update_u64(std::uint64_t v) {
    std::uint8_t be[8];
    write_be64(be, v);
    return update(be, 8);
}

Hash32 Sha256::finish() const {
    // Padding works on copies of the state and the buffer, so the object can take more data and be
    // finished again later.
    Words words = words_;
    std::uint8_t tail[128] = {};
    std::memcpy(tail, partial_.data(), fill_);
    tail[fill_] = 0x80;
    // The marker byte and the eight length bytes need nine bytes: 55 buffered bytes still fit in
    // one block, while 56 need a second.
    const std::size_t tail_blocks = fill_ < 56 ? 1 : 2;
    // The length counts message bits without the padding: three bytes in total give 24.
    write_be64(tail + 64 * tail_blocks - 8, (blocks_ * 64 + fill_) * 8);
    kernel(words, tail, tail_blocks);
    return to_digest(words);
}

Hash32 sha256d(ByteView data) {
    Hash32 first = Sha256::digest(data);
    return Sha256::digest(first);
}

namespace {

// Lays out the same two padded blocks as the SHA version, but in memory. It compresses through
// `kernel`, so it also uses the SHA instructions where those were chosen.
Hash32 sha256d_80_portable(const Sha256::Words& midstate, const std::uint8_t* tail) {
    alignas(16) std::uint8_t block[64] = {};
    std::memcpy(block, tail, 16);
    block[16] = 0x80;
    write_be64(block + 56, 80 * 8);
    Sha256::Words words = midstate;
    kernel(words, block, 1);

    Hash32 first = to_digest(words);
    std::memcpy(block, first.data(), 32);
    std::memset(block + 32, 0, 32);
    block[32] = 0x80;
    write_be64(block + 56, 32 * 8);
    words = Sha256::initial_words;
    kernel(words, block, 1);
    return to_digest(words);
}

using ScanKernel = std::uint64_t (*)(const Sha256::Words&, const std::uint8_t*, std::uint64_t, std::uint64_t,
                                     std::uint32_t);

ScanKernel choose_scan_kernel() {
#if defined(__x86_64__)
    if (Sha256::uses_hardware()) return sha256d_80_scan_shani;
#endif
    return sha256d_80_scan_portable;
}

// Must stay below `kernel`: objects in one file are initialized in order of definition, and this
// choice reads that pointer.
const ScanKernel scan_kernel = choose_scan_kernel();

}  // namespace

Hash32 sha256d_80_from_midstate(const Sha256::Words& midstate, const std::uint8_t* tail) {
#if defined(__x86_64__)
    if (Sha256::uses_hardware()) return sha256d_80_shani(midstate, tail);
#endif
    return sha256d_80_portable(midstate, tail);
}

std::uint64_t sha256d_80_scan_portable(const Sha256::Words& midstate, const std::uint8_t* tail, std::uint64_t begin,
                                       std::uint64_t end, std::uint32_t limit) {
    std::uint8_t full_tail[16];
    // Only the first twelve tail bytes are used; the nonce bytes are filled in for each attempt,
    // low byte first.
    std::memcpy(full_tail, tail, 12);
    for (; begin < end; ++begin) {
        const auto nonce = static_cast<std::uint32_t>(begin);
        for (int i = 0; i < 4; ++i) full_tail[12 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
        const Hash32 digest = sha256d_80_portable(midstate, full_tail);
        // Takes the digest's last four bytes with the final one as the most significant, which is
        // the top word of the hash read as a little-endian number.
        const std::uint32_t leading = std::uint32_t{digest[31]} << 24 | std::uint32_t{digest[30]} << 16 |
                                      std::uint32_t{digest[29]} << 8 | digest[28];
        if (leading <= limit) return begin;
    }
    return end;
}

// Returns the first nonce in [begin, end) whose leading word is at most limit, or end if there is
// none. A hit is only a candidate, as the other digest words are not compared.
std::uint64_t sha256d_80_scan(const Sha256::Words& midstate, const std::uint8_t* tail, std::uint64_t begin,
                              std::uint64_t end, std::uint32_t limit) {
    return scan_kernel(midstate, tail, begin, end, limit);
}

}  // namespace ozra
