/*
 * Holds big-integer arithmetic, shifts, byte forms and ordering, and the hex helpers, to fixed
 * results. Many inputs sit at zero, at 64-bit boundaries or at the 512-bit top, where a lost carry
 * or a dropped bit would show.
 */
#include "base/biguint.hpp"
#include "base/hex.hpp"

namespace ozra {
namespace {

TEST(BigUint, ArithmeticAgainstKnownValues) {
    const BigUint two128 = BigUint::power_of_two(128);
    EXPECT_EQ((two128 - BigUint(1)).to_decimal(), "340282366920938463463374607431768211455");
    EXPECT_EQ((two128 * two128).to_decimal(),
              "115792089237316195423570985008687907853269984665640564039457584007913129639936");
    EXPECT_EQ(BigUint::power_of_two(256) / BigUint(3),
              *BigUint::from_decimal("38597363079105398474523661669562635951089994888546854679819194669304376546645"));
    // 2^100 ends in 376, and 376 * 376 = 141376 ends in 376 again, so 2^200 leaves 376 as well.
    EXPECT_EQ(BigUint::power_of_two(200) % BigUint(1000), BigUint(376));
    // Division by zero is defined to give zero, not to trap.
    EXPECT_EQ(BigUint(7) / BigUint(0), BigUint(0));
    // Carries and borrows cross every limb.
    BigUint all_ones = BigUint::power_of_two(320) - BigUint(1);
    EXPECT_EQ(all_ones + BigUint(1), BigUint::power_of_two(320));
    EXPECT_EQ(BigUint::from_u128(static_cast<unsigned __int128>(1) << 100), BigUint::power_of_two(100));
}

TEST(BigUint, ShiftsAndBitLength) {
    struct Case {
        unsigned left, right, expected_bits;
    };
    // The expected length is left - right + 1 while the bit survives: 300 and 100 give 201.
    // Shifting left by 512 pushes the bit off the top, and 10 then 11 drops it at the bottom, so
    // both leave zero with length 0.
    for (Case c : {Case{0, 0, 1}, Case{63, 0, 64}, Case{64, 0, 65}, Case{300, 100, 201}, Case{511, 511, 1},
                   Case{511, 0, 512}, Case{512, 0, 0}, Case{10, 11, 0}}) {
        BigUint v = (BigUint(1) << c.left) >> c.right;
        EXPECT_EQ(v.bit_length(), c.expected_bits) << c.left << " " << c.right;
    }
    EXPECT_TRUE(BigUint().is_zero());
}

TEST(BigUint, ByteFormsAndOrdering) {
    // Zero still takes one byte in the minimal form, not an empty string.
    EXPECT_EQ(BigUint(0).to_be_bytes_minimal(), Bytes{0x00});
    EXPECT_EQ(BigUint(0x0102).to_be_bytes_minimal(), (Bytes{0x01, 0x02}));
    Hash32 h{};
    // Byte 0 is the most significant, so 0x80 there sets bit 255 and gives a length of 256. One
    // more left shift needs 257 bits, which no longer fits a hash.
    h[0] = 0x80;
    h[31] = 0x01;
    BigUint v = BigUint::from_hash(h);
    EXPECT_EQ(v.bit_length(), 256u);
    EXPECT_EQ(v.to_hash(), h);
    EXPECT_FALSE((v << 1).to_hash().has_value());
    EXPECT_LT(BigUint(5), BigUint::power_of_two(64));
    EXPECT_GT(BigUint::power_of_two(300), BigUint::power_of_two(299) + BigUint::power_of_two(298));
    EXPECT_FALSE(BigUint::from_decimal("12a").has_value());
    EXPECT_FALSE(BigUint::from_decimal("").has_value());
}

TEST(Hex, RoundTripAndRejects) {
    EXPECT_EQ(hex(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(from_hex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
    EXPECT_FALSE(from_hex("abc").has_value());
    EXPECT_FALSE(from_hex("zz").has_value());
    EXPECT_FALSE(hash_from_hex(std::string(62, '0')).has_value());
    EXPECT_TRUE(hash_from_hex(std::string(64, 'f')).has_value());
}

}  // namespace
}  // namespace ozra
