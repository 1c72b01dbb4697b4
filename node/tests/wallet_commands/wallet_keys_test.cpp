// Key derivation and the key cache. Expected keys come from an independent
// model (Python: hashlib for the tagged hash, the cryptography package for
// Ed25519) over the root seed 01..20.

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::wallet_commands {
namespace {

// Checks that a wallet's keys follow from its root seed alone and that its cache holds the root
// key plus a fixed range of child keys. Most tests build a wallet over the same ascending seed,
// compare derived keys with fixed hex values, then read the cache through its address set, its
// keyring and the lookup by public key, and check that these agree. The last test starts from a
// stored wallet and its recovery phrase instead. Each test makes its own wallets, so none depends
// on the order they run in.
Seed counting_seed() {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
    return Seed(bytes.data());
}

TEST(WalletKeys, ChildAndSwapKeysFollowTheTaggedDerivation) {
    const Wallet wallet{SigningKey(counting_seed())};
    struct Case {
        std::uint8_t branch;
        std::uint32_t index;
        std::string secret, public_key;
    };
    // Index 5 appears under both branches, so a derivation that ignored the branch would fail.
    // Index 1000 lies just past the cached range and 0xffffffff is the largest 32-bit index, so
    // child_key must derive beyond what the cache holds.
    const Case cases[] = {
        {0, 0, "47164a4cd6f5ac027b0a9f306c2e7116bc0361dee162a6ab65d4653ba33664be",
         "147671d1ccaa5f5e3ce3c98e95597065bce5c17c224ac5236494ada305d9686b"},
        {1, 5, "050ac2311ed86ca61666a4f45e6574183b2003c65d45b657d166c78fffb37c2e",
         "c9e6d1d33be9e202d358dc75d17b3411c7bd6d4f40d95cf3824397c27b0c43f1"},
        {0, 5, "10f6758335d23981157f1ecbdf18492f55980896a83ecbe687db92160602942b",
         "9232d715916363ff1086ccc37f516db8388289f4a8c6868002127ea3cc44aece"},
        {1, 979, "44495e630702a2440f181e9c63b05e394e1c847535f93ea8144d2dec94c53b1c",
         "28e20b74c586a9c9e658003599168fcdda61fa711016b5695d2f43d8c3893fe7"},
        {1, 1000, "7b39528d46ee3df8ebfa130e21036acc1c1a6e8aaec8d3163258aeaa5559d8cb",
         "3378df560c1b355036d032515c35827201a660a135286e0b5646406b50d79f2c"},
        {0, 0xffffffff, "bb286f0db950f338e8787bd112e971d55ffc925385829a0f517daa5c3699cd80",
         "3b68e75affc65285d650392bf6b1786d5ba87f58a6a70d666bbe765b9618478d"},
    };
    for (const Case& c : cases) {
        // std::to_string widens the 8-bit branch to an int, so a failure is labelled "1/979"
        // rather than with a control character.
        SCOPED_TRACE(std::to_string(c.branch) + "/" + std::to_string(c.index));
        const SigningKey key = wallet.child_key(c.branch, c.index);
        EXPECT_EQ(hex(key.secret().view()), c.secret);
        EXPECT_EQ(hex(key.public_key()), c.public_key);
    }
    // The swap key is derived from a 32-byte value, here 32 bytes of 0x11, in place of a branch
    // and an index.
    Hash32 value;
    value.fill(0x11);
    const SigningKey swap = wallet.swap_signing_key(value);
    EXPECT_EQ(hex(swap.secret().view()), "2f1672ec38172c09ad138cec6c6a5030e6a0c9ea1ccbfa1748c240cd70ce324f");
    EXPECT_EQ(hex(swap.public_key()), "4867927a694e6585f3a3bb7f3332d21e691d52d800b60c828f8e7d62c9522694");
    EXPECT_EQ(hex(key_address(wallet.root_key())), "01fb35ca6b16d0d9ff1fe98a290d6d67164cef6feb71200d36296f2ec9dc9d5a");
}

TEST(WalletKeys, CacheHoldsRootAndFirstThousandOfBothBranches) {
    const Wallet wallet{SigningKey(counting_seed())};
    const std::set<Hash32> owned = wallet.owned_addresses();
    // One root key plus 1000 keys in each of two branches gives 2001. A set drops duplicates, so
    // the count also shows that no two of these addresses are equal.
    ASSERT_EQ(owned.size(), 2001u);
    // A std::set iterates ascending; the keyring's map must hold the same.
    {
        const auto ring = wallet.keyring();
        // Must stop the test on a mismatch: the loop below advances the set's iterator once per
        // key without comparing it to end().
        ASSERT_EQ(ring.keys().size(), 2001u);
        auto it = owned.begin();
        for (const auto& [address, key] : ring.keys()) {
            EXPECT_EQ(address, *it++);
            EXPECT_EQ(address, key_address(key));
        }
    }
    EXPECT_TRUE(owned.contains(key_address(wallet.root_key())));
    // 999 is the last cached index of a branch; 1000, checked below, is the first one outside.
    for (std::uint32_t i : {0u, 5u, 979u, 980u, 999u}) {
        EXPECT_TRUE(owned.contains(key_address(wallet.child_key(RECEIVE_BRANCH, i)))) << i;
        EXPECT_TRUE(owned.contains(key_address(wallet.child_key(CHANGE_BRANCH, i)))) << i;
    }
    EXPECT_FALSE(owned.contains(key_address(wallet.child_key(RECEIVE_BRANCH, 1000))));
    EXPECT_FALSE(owned.contains(key_address(wallet.child_key(CHANGE_BRANCH, 1000))));
    // A branch number other than the two cached ones still derives a key, but that key does not
    // count as owned.
    EXPECT_FALSE(owned.contains(key_address(wallet.child_key(2, 0))));

    // Another wallet of the same seed: the same keys and cache.
    const Wallet twin{SigningKey(counting_seed())};
    EXPECT_EQ(twin.child_key(CHANGE_BRANCH, 5), wallet.child_key(CHANGE_BRANCH, 5));
    EXPECT_NE(wallet.child_key(RECEIVE_BRANCH, 5), wallet.child_key(CHANGE_BRANCH, 5));
    EXPECT_EQ(twin.owned_addresses(), owned);
}

// The lookup finds keys in the cache only. The root and change key 5 are found, while receive key
// 1000 gives an empty result although the same wallet can derive it.
TEST(WalletKeys, LookupByPublicKey) {
    const Wallet wallet{SigningKey(counting_seed())};
    const auto root = wallet.key_for_public_key(wallet.root_key().public_key());
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, wallet.root_key());
    const SigningKey change5 = wallet.child_key(CHANGE_BRANCH, 5);
    const auto found = wallet.key_for_public_key(change5.public_key());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, change5);
    // The copy signs on its own.
    EXPECT_EQ(found->sign(as_bytes("digest")), change5.sign(as_bytes("digest")));
    EXPECT_FALSE(wallet.key_for_public_key(wallet.child_key(RECEIVE_BRANCH, 1000).public_key()));
    Hash32 stranger{};
    stranger[0] = 9;
    EXPECT_FALSE(wallet.key_for_public_key(stranger));
}

TEST(WalletKeys, ConcurrentFirstUseFillsTheCacheOnce) {
    const Wallet wallet{SigningKey(counting_seed())};
    // The count matches the four threads; the main thread does not arrive. Nobody reads the
    // keyring before all four have, so their first uses fall as close together as possible.
    std::latch start(4);
    std::size_t sizes[4] = {};
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own slot of sizes, so the array needs no lock.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            sizes[i] = wallet.keyring().keys().size();
        });
    // Joining first makes the threads' writes visible here. A thread that saw a half-filled cache
    // would report fewer than 2001 keys.
    for (auto& t : threads) t.join();
    for (std::size_t size : sizes) EXPECT_EQ(size, 2001u);
}

TEST(WalletKeys, RestoredPhraseGivesTheSameCachedAddresses) {
    namespace store = adapters::consensus_wallet_store;
    ozra::test::TempDir first, second;
    auto created = store::create_recoverable(first / "wallet.json", "first data directory", store::WALLET_KDF_MIN_ITERATIONS);
    ASSERT_TRUE(created) << created.error().to_string();
    // Only the phrase passes from the first wallet to the second; the directory and the
    // description text differ. Equal addresses below therefore cannot come from the file or its
    // label.
    auto restored = store::restore(second / "wallet.json", "second data directory", created->recovery_phrase.view(),
                                   store::WALLET_KDF_MIN_ITERATIONS);
    ASSERT_TRUE(restored) << restored.error().to_string();
    const Wallet original{created->root_key};
    const Wallet recovered{*restored};
    EXPECT_EQ(recovered.root_key().public_key(), original.root_key().public_key());
    EXPECT_EQ(recovered.owned_addresses(), original.owned_addresses());
    // A wallet built from a root key alone begins at change key 0.
    EXPECT_EQ(recovered.change_cursor(), 0u);
}

}  // namespace
}  // namespace ozra::app::wallet_commands
