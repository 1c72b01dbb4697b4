// Wallet: unlocking a wallet file (dominated by key stretching) beside the
// bare PBKDF2 of the same count; filling the 2,001-key cache beside bare
// OpenSSL Ed25519 key set-up of as many seeds; signing one digest beside a
// bare OpenSSL signature with a prepared key.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>

#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ozra::test::TempDir;
namespace store = ozra::adapters::consensus_wallet_store;
using ozra::app::wallet_commands::Wallet;

// All 32 bytes are equal, so a benchmark starts from the same key on every run; the fills 1, 2 and
// 3 keep the benchmarks' roots apart.
store::Seed seed_filled_with(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return store::Seed(bytes.data());
}

void BM_WalletLoad(benchmark::State& state) {
    TempDir dir;
    const fs::path path = dir.path() / "wallet.json";
    const store::SigningKey root(seed_filled_with(1));
    // Written once, before the timed loop, so an iteration pays for the unlocking alone. `dir` has
    // to outlive the loop, since each pass loads from the path again.
    if (!store::write_wallet(path, root.secret(), root.public_key(), "benchmark password", false)) {
        state.SkipWithError("cannot write the wallet");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(store::load(path, "benchmark password"));
}
BENCHMARK(BM_WalletLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fixed password and zero-padded salt do not set the cost; the iteration count and output
// length do. A 32-byte key is exactly one block of PBKDF2 output with SHA-256, so the chain of
// iterations runs once per pass.
void BM_WalletLoadBaselinePbkdf2(benchmark::State& state) {
    const std::string password = "benchmark password";
    const std::array<std::uint8_t, 16> salt{1, 2, 3};
    std::array<std::uint8_t, 32> key{};
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), salt.size(),
                          store::WALLET_KDF_ITERATIONS, EVP_sha256(), key.size(), key.data());
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_WalletLoadBaselinePbkdf2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Building the wallet and asking for its keys both happen inside the loop, so the fill is timed
// whichever of the two triggers it. The wallet's destruction is counted too, as freeing the keys
// is in the baseline.
void BM_WalletKeyCache(benchmark::State& state) {
    for (auto _ : state) {
        const Wallet wallet{store::SigningKey(seed_filled_with(2))};
        benchmark::DoNotOptimize(wallet.keyring().keys().size());
    }
}
BENCHMARK(BM_WalletKeyCache)->Unit(benchmark::kMillisecond);

// The Ed25519 part alone: 2,001 raw OpenSSL keys with their public keys.
void BM_WalletKeyCacheBaselineOpenSsl(benchmark::State& state) {
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> public_key{};
    for (auto _ : state) {
        for (int i = 0; i < 2001; ++i) {
            // Two bytes of the counter make all 2,001 seeds differ: i = 2,000 gives 208 and 7. One
            // byte would repeat after 256 keys.
            seed[0] = static_cast<std::uint8_t>(i);
            seed[1] = static_cast<std::uint8_t>(i >> 8);
            EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
            std::size_t length = public_key.size();
            EVP_PKEY_get_raw_public_key(key, public_key.data(), &length);
            benchmark::DoNotOptimize(public_key);
            EVP_PKEY_free(key);
        }
    }
}
BENCHMARK(BM_WalletKeyCacheBaselineOpenSsl)->Unit(benchmark::kMillisecond);

void BM_WalletSignDigest(benchmark::State& state) {
    const Wallet wallet{store::SigningKey(seed_filled_with(3))};
    // Derivation and lookup by public key are done once, ahead of the loop, so only signing is
    // timed.
    const auto key = wallet.key_for_public_key(wallet.child_key(1, 17).public_key());
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(key->sign(digest));
}
BENCHMARK(BM_WalletSignDigest)->Unit(benchmark::kMicrosecond);

void BM_WalletSignDigestBaselineOpenSsl(benchmark::State& state) {
    const auto seed = seed_filled_with(3);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0x5a);
    std::array<std::uint8_t, 64> signature{};
    for (auto _ : state) {
        // A new context for each signature is part of the time; only the key is prepared
        // beforehand. Ed25519 takes no separate digest type, hence the null, and signs in one
        // call.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::size_t length = signature.size();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx, signature.data(), &length, digest.data(), digest.size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature);
    }
}
BENCHMARK(BM_WalletSignDigestBaselineOpenSsl)->Unit(benchmark::kMicrosecond);

}  // namespace
