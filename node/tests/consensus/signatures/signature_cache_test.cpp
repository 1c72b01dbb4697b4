#include "consensus/signature_cache.hpp"

#include <openssl/sha.h>

#include <thread>

#include "consensus/signing.hpp"
#include "support/test_keys.hpp"

namespace ozra::consensus {
namespace {

using test_support::TestKey;

struct Triple {
    Hash32 key;
    Hash32 message;
    Bytes signature;

    Hash32 cache_key() const { return signature_cache_key(key, message, signature); }
};

// A distinct valid triple per number.
Triple signed_triple(std::uint8_t number) {
    const TestKey signer(number);
    Hash32 message{};
    message[0] = number;
    message[31] = 0x5a;
    return Triple{signer.public_key(), message, signer.sign(message)};
}

void put_u32_into(Hash32& key, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

CStatus verify(SharedSignatureCache& cache, const Triple& t) {
    return verify_signature(cache, t.key, t.message, t.signature);
}

TEST(SignatureCache, KeyIsTheTaggedHashOfKeyMessageLengthMessageAndSignature) {
    const Triple t = signed_triple(1);
    Bytes data;
    put_u64(data, 23);
    put_raw(data, "OZRA-SIGNATURE-CACHE-v1");
    put_u64(data, 32 + 4 + 32 + 64);
    put_raw(data, t.key);
    put_raw(data, Bytes{0, 0, 0, 32});
    put_raw(data, t.message);
    put_raw(data, t.signature);
    Hash32 expected;
    SHA256(data.data(), data.size(), expected.data());
    EXPECT_EQ(t.cache_key(), expected);
}

TEST(SignatureCache, SuccessIsRememberedAndAHitSkipsEveryCheck) {
    SharedSignatureCache cache;
    const Triple good = signed_triple(2);
    EXPECT_FALSE(cache.contains(good.cache_key()));
    ASSERT_TRUE(verify(cache, good));
    EXPECT_TRUE(cache.contains(good.cache_key()));
    EXPECT_TRUE(verify(cache, good));

    // A hit is answered before the key, the length or the equation is looked at.
    Triple forged = good;
    forged.signature.pop_back();
    ASSERT_EQ(verify(cache, forged).error().to_string(), "invalid Ed25519 signature length");
    cache.insert(forged.cache_key());
    EXPECT_TRUE(verify(cache, forged));
}

TEST(SignatureCache, FailuresAreNeverCached) {
    SharedSignatureCache cache;
    Triple bad_signature = signed_triple(3);
    bad_signature.signature[10] ^= 1;
    Triple bad_length = signed_triple(4);
    bad_length.signature.push_back(0);
    Triple bad_key = signed_triple(5);
    bad_key.key[31] = 0xff;  // y >= p
    bad_key.key[0] = 0xff;
    for (int i = 1; i < 31; ++i) bad_key.key[i] = 0xff;
    for (const Triple* t : {&bad_signature, &bad_length, &bad_key}) {
        for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(verify(cache, *t));
        EXPECT_FALSE(cache.contains(t->cache_key()));
    }
    // Once the cache exists, failures still stay out of it.
    const Triple good = signed_triple(6);
    EXPECT_TRUE(verify(cache, good));
    EXPECT_FALSE(verify(cache, bad_signature));
    EXPECT_FALSE(cache.contains(bad_signature.cache_key()));
}

// With room for two keys per generation: the third key retires the first
// generation, whose keys stay hits until the next generation fills up.
TEST(SignatureCache, FullGenerationRetiresWhenTheNextKeyArrives) {
    SharedSignatureCache cache(2);
    std::vector<Triple> t;
    for (std::uint8_t n = 10; n < 15; ++n) t.push_back(signed_triple(n));
    auto hits = [&] {
        std::string out;
        for (const Triple& triple : t) out += cache.contains(triple.cache_key()) ? '1' : '0';
        return out;
    };
    ASSERT_TRUE(verify(cache, t[0]));
    ASSERT_TRUE(verify(cache, t[1]));
    EXPECT_EQ(hits(), "11000");
    ASSERT_TRUE(verify(cache, t[2]));  // retires {0, 1}
    EXPECT_EQ(hits(), "11100");
    ASSERT_TRUE(verify(cache, t[0]));  // a hit in the previous generation is not moved back
    ASSERT_TRUE(verify(cache, t[3]));
    EXPECT_EQ(hits(), "11110");
    ASSERT_TRUE(verify(cache, t[4]));  // retires {2, 3}, drops {0, 1}
    EXPECT_EQ(hits(), "00111");
}

TEST(SignatureCache, GenerationsCountKeysOnce) {
    SignatureCache cache(3);
    Hash32 a{}, b{}, c{}, zero{};
    a[0] = 1;
    b[0] = 2;
    c[5] = 3;
    // The all-zero key is a key like any other.
    for (const Hash32& key : {a, a, zero, zero, b}) cache.insert(key);
    EXPECT_EQ(cache.current_size(), 3u);
    EXPECT_EQ(cache.previous_size(), 0u);
    EXPECT_TRUE(cache.contains(zero));
    EXPECT_FALSE(cache.contains(c));
    cache.insert(c);
    EXPECT_EQ(cache.current_size(), 1u);
    EXPECT_EQ(cache.previous_size(), 3u);
    for (const Hash32& key : {a, b, c, zero}) EXPECT_TRUE(cache.contains(key));
}

// The default generation takes 262,144 keys; the next one retires it whole.
TEST(SignatureCache, DefaultGenerationRetiresAfter262144Keys) {
    SignatureCache cache;
    Hash32 first{}, key{};
    for (std::uint32_t i = 0; i < 262'144; ++i) {
        put_u32_into(key, i);
        key = Sha256::digest(key);
        if (i == 0) first = key;
        cache.insert(key);
    }
    EXPECT_EQ(cache.current_size(), 262'144u);
    EXPECT_EQ(cache.previous_size(), 0u);
    Hash32 again{};
    for (std::uint32_t i = 0; i < 262'144; ++i) {
        put_u32_into(again, i);
        again = Sha256::digest(again);
        ASSERT_TRUE(cache.contains(again)) << i;
    }
    EXPECT_FALSE(cache.contains(Sha256::digest(as_bytes("not inserted"))));
    Hash32 next{};
    next.fill(0x42);
    cache.insert(next);
    EXPECT_EQ(cache.current_size(), 1u);
    EXPECT_EQ(cache.previous_size(), 262'144u);
    EXPECT_TRUE(cache.contains(first));
    EXPECT_TRUE(cache.contains(key));
}

// A generation's table follows its keys: a cache that holds a few keys must
// not hold the 16 MiB table of a full generation, since the keys fall all
// over it and each would make another page resident.
TEST(SignatureCache, TableGrowsWithItsKeys) {
    struct Case {
        std::uint32_t keys;
        std::size_t max_table_bytes;  // 2.5 slots of 32 bytes per key, or the first table
    };
    // 4,097 keys: a table that doubled would hold 16,384 slots (128 bytes a key).
    for (const Case& c : {Case{0, 32'768}, Case{1, 32'768}, Case{512, 32'768}, Case{513, 513 * 80},
                          Case{4'097, 4'097 * 80}, Case{10'000, 10'000 * 80}, Case{262'144, 16'777'216}}) {
        SCOPED_TRACE(c.keys);
        SignatureCache cache;
        Hash32 key{};
        for (std::uint32_t i = 0; i < c.keys; ++i) {
            put_u32_into(key, i);
            cache.insert(Sha256::digest(key));
        }
        EXPECT_LE(cache.table_bytes(), c.max_table_bytes);
        EXPECT_EQ(cache.current_size(), c.keys);
        for (std::uint32_t i = 0; i < c.keys; ++i) {
            put_u32_into(key, i);
            ASSERT_TRUE(cache.contains(Sha256::digest(key))) << i;
        }
        put_u32_into(key, c.keys);
        EXPECT_FALSE(cache.contains(Sha256::digest(key)));
    }
}

// A node's memory follows the table: each growth may add at most a quarter
// of it, so memory rises in small steps as keys come, not twofold at once.
TEST(SignatureCache, TableGrowsByAQuarterAtATime) {
    SignatureCache cache;
    std::size_t bytes = cache.table_bytes();
    std::size_t growths = 0;
    Hash32 key{};
    for (std::uint32_t i = 0; i < 20'000; ++i) {
        put_u32_into(key, i);
        cache.insert(Sha256::digest(key));
        if (cache.table_bytes() == bytes) continue;
        SCOPED_TRACE(i);
        EXPECT_GT(cache.table_bytes(), bytes);
        EXPECT_LE(cache.table_bytes(), bytes + bytes / 4);
        bytes = cache.table_bytes();
        ++growths;
    }
    EXPECT_GE(growths, 10u);
    EXPECT_LE(bytes, 20'000u * 80);
}

// Retiring a full generation starts the next one small again.
TEST(SignatureCache, RetiredGenerationKeepsItsTableAndTheNextStartsSmall) {
    SignatureCache cache(4'096);
    Hash32 key{};
    for (std::uint32_t i = 0; i <= 4'096; ++i) {
        put_u32_into(key, i);
        cache.insert(Sha256::digest(key));
    }
    EXPECT_EQ(cache.previous_size(), 4'096u);
    EXPECT_EQ(cache.current_size(), 1u);
    EXPECT_EQ(cache.table_bytes(), (8'192 + 1'024) * sizeof(Hash32));
    for (std::uint32_t i = 0; i <= 4'096; ++i) {
        put_u32_into(key, i);
        ASSERT_TRUE(cache.contains(Sha256::digest(key))) << i;
    }
}

TEST(SignatureCache, ProcessWideCacheServesVerifySignature) {
    const Triple good = signed_triple(20);
    EXPECT_TRUE(verify_signature(good.key, good.message, good.signature));
    EXPECT_TRUE(SIGNATURE_CACHE.contains(good.cache_key()));
}

TEST(SignatureCache, ThreadsVerifyingTheSameTriplesAgree) {
    SharedSignatureCache cache(4);
    std::vector<Triple> triples;
    for (std::uint8_t n = 30; n < 38; ++n) {
        triples.push_back(signed_triple(n));
        if (n % 2) triples.back().signature[0] ^= 0x40;
    }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int worker = 0; worker < 4; ++worker) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < triples.size(); ++i)
                    if (static_cast<bool>(verify(cache, triples[i])) != (i % 2 == 0)) ++wrong;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ozra::consensus
