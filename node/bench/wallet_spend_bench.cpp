// Wallet spends: choosing inputs among 100,000 owned outputs beside sorting
// the same values, and building and signing a transfer of the most inputs
// one may spend (3,662) beside as many bare OpenSSL Ed25519 signatures.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "app/wallet_commands/wallet.hpp"

namespace {

namespace store = ozra::adapters::consensus_wallet_store;
using ozra::Hash32;
using ozra::app::wallet_commands::MAX_TRANSFER_INPUTS;
using ozra::app::wallet_commands::Wallet;
using ozra::consensus::ConsensusState;

// The fixed seed gives the same wallet on every call, so the benchmarks using it share one set of
// owned addresses.
std::unique_ptr<Wallet> bench_wallet() {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(0x5c);
    return std::make_unique<Wallet>(store::SigningKey(store::Seed(bytes.data())));
}

// `count` outputs with random values, owned in turn by the 2,001 cached keys.
ConsensusState owned_outputs(const Wallet& wallet, std::size_t count, std::vector<std::uint64_t>& values) {
    // The set's sorted order makes the owner of output i repeatable; the vector allows indexing by
    // remainder.
    const std::set<Hash32> addresses = wallet.owned_addresses();
    const std::vector<Hash32> owners(addresses.begin(), addresses.end());
    // A fixed generator seed yields the same values for the same count, which lets the selection
    // and its sorting baseline work on equal data.
    std::mt19937_64 random(42);
    ConsensusState state;
    for (std::size_t i = 0; i < count; ++i) {
        ozra::consensus::OutPoint outpoint;
        for (std::size_t b = 0; b < 8; ++b) outpoint.transaction_id[b] = static_cast<std::uint8_t>(random());
        // The index differs for every output, so no two outpoints coincide even if their random
        // bytes do, and the state holds `count` outputs to match `values`.
        outpoint.output_index = static_cast<std::uint32_t>(i);
        // Ranges from 1,000 to 1,000,000,999; the transfer benchmark relies on the floor of 1,000
        // to need every input.
        const std::uint64_t value = 1'000 + random() % 1'000'000'000;
        state.utxos.insert_or_assign(outpoint, ozra::consensus::Output{owners[i % owners.size()], value});
        values.push_back(value);
    }
    return state;
}

constexpr std::size_t OWNED = 100'000;

void BM_SelectInputs100kOwned(benchmark::State& state) {
    const auto wallet = bench_wallet();
    std::vector<std::uint64_t> values;
    const ConsensusState chain = owned_outputs(*wallet, OWNED, values);
    // What the 1,000 largest hold: a deep walk without reaching the limit.
    std::sort(values.begin(), values.end(), std::greater<>());
    std::uint64_t amount = 0;
    // Any 999 outputs fall short of this sum by at least the 1,000th largest value, so a selection
    // of exactly 1,000 inputs shows that the largest were taken.
    for (std::size_t i = 0; i < 1'000; ++i) amount += values[i];
    const std::set<ozra::consensus::OutPoint> reserved;
    for (auto _ : state) {
        auto selection = wallet->select_inputs(chain, reserved, amount, MAX_TRANSFER_INPUTS, "This transfer");
        if (!selection || selection->inputs.size() != 1'000) state.SkipWithError("unexpected selection");
        benchmark::DoNotOptimize(selection);
    }
}
BENCHMARK(BM_SelectInputs100kOwned)->Unit(benchmark::kMillisecond);

void BM_SelectInputs100kBaselineSort(benchmark::State& state) {
    const auto wallet = bench_wallet();
    std::vector<std::uint64_t> values;
    owned_outputs(*wallet, OWNED, values);
    for (auto _ : state) {
        // Sorting in place would hand later passes an already sorted vector, so each starts from a
        // fresh copy; the copying is timed as well.
        std::vector<std::uint64_t> copy = values;
        std::sort(copy.begin(), copy.end(), std::greater<>());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_SelectInputs100kBaselineSort)->Unit(benchmark::kMillisecond);

void BM_BuildTransfer3662Inputs(benchmark::State& state) {
    const auto wallet = bench_wallet();
    std::vector<std::uint64_t> values;
    // With 2,001 owners taken in turn, 3,662 outputs leave 1,661 addresses with two outputs and
    // 340 with one.
    const ConsensusState chain = owned_outputs(*wallet, MAX_TRANSFER_INPUTS, values);
    std::uint64_t total = 0;
    for (std::uint64_t v : values) total += v;
    Hash32 recipient{};
    recipient.fill(0x77);
    const std::set<ozra::consensus::OutPoint> reserved;
    for (auto _ : state) {
        // Each build starts from the same cursor, whatever the one before it left.
        wallet->set_change_cursor(0);
        // Every output but one unit of the smallest: all 3,662 inputs and a change output.
        auto tx = wallet->build_transaction(chain, reserved, recipient, total - 1'000 - 1, 1'000);
        // The amount and the 1,000 after it come to total - 1. Leaving out even one output, worth
        // at least 1,000, would bring in at most total - 1,000, so no smaller set of inputs can
        // pay for this transfer.
        if (!tx || tx->inputs.size() != MAX_TRANSFER_INPUTS) state.SkipWithError("unexpected transfer");
        benchmark::DoNotOptimize(tx);
    }
}
BENCHMARK(BM_BuildTransfer3662Inputs)->Unit(benchmark::kMillisecond);

void BM_BuildTransfer3662BaselineSignatures(benchmark::State& state) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5c);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::array<std::uint8_t, 32> digest{};
    std::array<std::uint8_t, 64> signature{};
    for (auto _ : state) {
        for (std::size_t i = 0; i < MAX_TRANSFER_INPUTS; ++i) {
            // Two counter bytes keep the 3,662 digests distinct: the last, i = 3,661, gives 77 and
            // 14. One prepared key signs them all.
            digest[0] = static_cast<std::uint8_t>(i);
            digest[1] = static_cast<std::uint8_t>(i >> 8);
            std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            std::size_t length = signature.size();
            EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
            EVP_DigestSign(ctx.get(), signature.data(), &length, digest.data(), digest.size());
            benchmark::DoNotOptimize(signature);
        }
    }
}
BENCHMARK(BM_BuildTransfer3662BaselineSignatures)->Unit(benchmark::kMillisecond);

}  // namespace
