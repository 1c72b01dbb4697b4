// Signature checks dominate the validation of transactions and tickets.
// verify_signature on a cache miss is measured beside a bare OpenSSL Ed25519
// verification of the same triples (fresh key and context each, as the node
// does), for valid and for wrong signatures; a cache hit is one tagged hash and a lookup. check_ledger_batch of
// 1,000 one-input transactions is measured with fresh signatures (every
// check a miss) and again once the process-wide cache holds them.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_network.hpp"
#include "consensus/hashing.hpp"
#include "consensus/ledger_batch.hpp"
#include "consensus/signing.hpp"
#include "support/test_keys.hpp"

namespace ozra::consensus {
namespace {

using test_support::TestKey;

struct Triple {
    Hash32 key;
    Hash32 message;
    Bytes signature;
};

// The same triples with the message changed: valid keys, wrong signatures.
const std::vector<Triple>& invalid_triples();

const std::vector<Triple>& triples() {
    static const std::vector<Triple> all = [] {
        std::vector<Triple> out;
        for (int i = 0; i < 256; ++i) {
            const TestKey signer(static_cast<std::uint8_t>(i));
            Hash32 message{};
            message[0] = static_cast<std::uint8_t>(i);
            message[31] = 0x77;
            out.push_back(Triple{signer.public_key(), message, signer.sign(message)});
        }
        return out;
    }();
    return all;
}

const std::vector<Triple>& invalid_triples() {
    static const std::vector<Triple> all = [] {
        std::vector<Triple> out = triples();
        for (Triple& t : out) t.message[5] ^= 1;
        return out;
    }();
    return all;
}

bool openssl_verify(const Triple& t) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, t.key.data(), t.key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, t.signature.data(), t.signature.size(), t.message.data(),
                                     t.message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

void BM_VerifySignatureCacheMiss(benchmark::State& state) {
    // Room for one key per generation: each of the 256 triples has left the
    // cache long before it comes round again.
    SharedSignatureCache cache(1);
    const auto& all = triples();
    std::size_t i = 0;
    for (auto _ : state) {
        const Triple& t = all[i++ % all.size()];
        auto result = verify_signature(cache, t.key, t.message, t.signature);
        if (!result) state.SkipWithError("verification failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignatureCacheMiss);

void BM_OpenSslEd25519Verify_Baseline(benchmark::State& state) {
    const auto& all = triples();
    std::size_t i = 0;
    for (auto _ : state) {
        if (!openssl_verify(all[i++ % all.size()])) state.SkipWithError("verification failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslEd25519Verify_Baseline);

// Refusals: the fast path refuses, the full check refuses again and looks at
// the key to name the failure.
void BM_VerifySignatureInvalid(benchmark::State& state) {
    SharedSignatureCache cache(1);
    const auto& all = invalid_triples();
    std::size_t i = 0;
    for (auto _ : state) {
        const Triple& t = all[i++ % all.size()];
        if (verify_signature(cache, t.key, t.message, t.signature)) state.SkipWithError("wrong signature accepted");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignatureInvalid);

void BM_OpenSslEd25519VerifyInvalid_Baseline(benchmark::State& state) {
    const auto& all = invalid_triples();
    std::size_t i = 0;
    for (auto _ : state) {
        if (openssl_verify(all[i++ % all.size()])) state.SkipWithError("wrong signature accepted");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSslEd25519VerifyInvalid_Baseline);

void BM_VerifySignatureCacheHit(benchmark::State& state) {
    SharedSignatureCache cache;
    const auto& all = triples();
    for (const Triple& t : all) benchmark::DoNotOptimize(verify_signature(cache, t.key, t.message, t.signature));
    std::size_t i = 0;
    for (auto _ : state) {
        const Triple& t = all[i++ % all.size()];
        benchmark::DoNotOptimize(verify_signature(cache, t.key, t.message, t.signature));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignatureCacheHit);

void BM_SignatureCacheKey_Baseline(benchmark::State& state) {
    const Triple& t = triples()[0];
    for (auto _ : state) benchmark::DoNotOptimize(signature_cache_key(t.key, t.message, t.signature));
}
BENCHMARK(BM_SignatureCacheKey_Baseline);

constexpr int BATCH_SIZE = 1000;

struct Batch {
    UtxoMap utxos;
    std::vector<Transaction> transactions;
};

// 1,000 one-input payments of one key; `round` changes every amount, so each
// round signs new digests.
Batch one_input_batch(std::uint32_t round) {
    static const TestKey owner(std::uint8_t{42});
    Batch batch;
    for (std::uint32_t i = 0; i < BATCH_SIZE; ++i) {
        Hash32 funding{};
        funding[0] = static_cast<std::uint8_t>(i >> 8);
        funding[1] = static_cast<std::uint8_t>(i);
        const OutPoint from{funding, 0};
        batch.utxos.insert_or_assign(from, Output{key_address(owner.public_key()), 1'000'000 + round});
        Transaction tx;
        tx.inputs.push_back(Input{from, Condition{KeyRef{0, owner.public_key()}}, Witness{Witness::Key{}}});
        tx.outputs.push_back(Output{funding, 999'000});
        const std::uint64_t value = 1'000'000 + round;
        const Hash32 digest = tx.signing_digests(std::span(&value, 1)).value().digest(0).value();
        std::get<Witness::Key>(tx.inputs[0].witness.value).signature = owner.sign(digest);
        batch.transactions.push_back(std::move(tx));
    }
    std::sort(batch.transactions.begin(), batch.transactions.end(),
              [](const Transaction& a, const Transaction& b) { return transaction_id(a) < transaction_id(b); });
    return batch;
}

void BM_CheckLedgerBatch1000CacheMiss(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    static std::uint32_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Batch batch = one_input_batch(++round);
        state.ResumeTiming();
        auto result = check_ledger_batch(batch.utxos, batch.transactions, 0);
        if (!result) state.SkipWithError("batch refused");
    }
    state.SetItemsProcessed(state.iterations() * BATCH_SIZE);
}
BENCHMARK(BM_CheckLedgerBatch1000CacheMiss)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CheckLedgerBatch1000CacheHit(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    const Batch batch = one_input_batch(0);
    benchmark::DoNotOptimize(check_ledger_batch(batch.utxos, batch.transactions, 0));
    for (auto _ : state) {
        auto result = check_ledger_batch(batch.utxos, batch.transactions, 0);
        if (!result) state.SkipWithError("batch refused");
    }
    state.SetItemsProcessed(state.iterations() * BATCH_SIZE);
}
BENCHMARK(BM_CheckLedgerBatch1000CacheHit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ozra::consensus
