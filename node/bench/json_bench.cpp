// Reading and writing the JSON of a Heartbeat block of about 1 MiB (a sidecar
// full of transactions with varied hashes and signatures). The baselines parse
// the same text into a document tree and write that tree back, with a widely
// used general-purpose JSON library.

#include <benchmark/benchmark.h>

#include "consensus/json_forms.hpp"
#include "json/json.hpp"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Set only when the header is found, so the other benchmarks still build on a machine without the
// library.
#define OZRA_HAVE_NLOHMANN 1
#endif

namespace ozra::consensus {
namespace {

// A xorshift generator that gives the low byte of each step, so the same seed yields the same hash
// in every run. Seed 0 starts at x = 1; the first round makes it 270369 (0x42021), and the first
// byte is 0x21.
Hash32 varied(std::uint32_t seed) {
    Hash32 h;
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : h) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return h;
}

// Filler of signature length, not made with any key: two varied hashes side by side. The second
// half for seed 300 is the first half for seed 307.
Bytes signature(std::uint32_t seed) {
    Bytes s(64);
    const Hash32 a = varied(seed), b = varied(seed + 7);
    for (std::size_t i = 0; i < 32; ++i) {
        s[i] = a[i];
        s[32 + i] = b[i];
    }
    return s;
}

// Built once, on the first call. The benchmarks call it, directly or through big_text(), before
// their timed loops, so construction is not measured.
const HeartbeatBlock& big_block() {
    static const HeartbeatBlock block = [] {
        HeartbeatBlock b;
        b.header.network = "ozra-mainnet-candidate";
        b.header.height = 123456;
        b.header.parent = varied(1);
        b.header.timestamp = 1765000000;
        b.header.target = varied(2);
        // Larger than 2^53 and not exactly representable as a double, so the number survives only
        // if it is handled as a 64-bit integer.
        b.header.nonce = 0xfedcba9876543210ULL;
        b.header.miner_public_key = varied(3);
        b.header.tickets_root = varied(4);
        b.header.candidate_hash = varied(5);
        b.header.post_state_root = varied(6);
        b.header.payout_commitment = varied(7);
        for (std::uint32_t t = 0; t < 20; ++t) {
            TicketTransaction ticket;
            ticket.inputs.push_back(TicketInput{OutPoint{varied(100 + t), t}, varied(200 + t), signature(300 + t)});
            ticket.budget = 1'000'000 + t;
            ticket.duration = 144;
            ticket.mining_public_key = varied(400 + t);
            ticket.lottery_seed = varied(500 + t);
            ticket.change = Output{varied(600 + t), 99'999};
            b.tickets.push_back(ticket);
        }
        Sidecar sidecar;
        sidecar.header.lottery_heartbeat = varied(8);
        sidecar.header.parent_anchor = varied(9);
        sidecar.header.ticket_id = varied(10);
        sidecar.header.lottery_output = varied(11);
        sidecar.header.transactions_root = varied(12);
        sidecar.header.signature = signature(13);
        std::string probe;
        // Stops once the transactions alone reach 1 MiB of JSON; the header and tickets come on
        // top. The whole list is written again after each transaction, which is slow but happens
        // only once.
        for (std::uint32_t i = 0; probe.size() < 1'048'576; ++i) {
            // The factor 4 keeps outpoint seeds apart: transaction 3 uses 1012 and 1013,
            // transaction 4 uses 1016 and 1017. Key seeds do overlap, as 2004 serves both of these
            // transactions.
            Transaction tx;
            for (std::uint32_t k = 0; k < 2; ++k)
                tx.inputs.push_back(Input{OutPoint{varied(1000 + i * 4 + k), k}, Condition{KeyRef{0, varied(2000 + i + k)}},
                                          Witness{Witness::Key{signature(3000 + i + k)}}});
            tx.outputs.push_back(Output{varied(4000 + i), 50'000'000ULL + i});
            tx.outputs.push_back(Output{varied(5000 + i), 12'345ULL * i});
            sidecar.transactions.push_back(tx);
            probe.clear();
            json::append(probe, sidecar.transactions);
        }
        b.sidecar = sidecar;
        return b;
    }();
    return block;
}

// The text comes from the project's own writer, and the project's readers and the baseline parser
// all get this same string.
const std::string& big_text() {
    static const std::string text = json::to_json(big_block());
    return text;
}

// Reads straight from text into the block type. Destroying the block at the end of each round is
// part of the measured time.
void BM_JsonReadBlock(benchmark::State& state) {
    const std::string& text = big_text();
    for (auto _ : state) {
        auto block = json::parse<HeartbeatBlock>(text);
        if (!block) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadBlock)->Unit(benchmark::kMillisecond);

// Takes two steps, first a generic value and then the block from that value. Set against
// BM_JsonReadBlock, it shows what the detour costs.
void BM_JsonReadBlockBuffered(benchmark::State& state) {
    const std::string& text = big_text();
    for (auto _ : state) {
        auto value = json::parse_value(text);
        auto block = json::parse<HeartbeatBlock>(*value);
        if (!block) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadBlockBuffered)->Unit(benchmark::kMillisecond);

// Both write benchmarks append into one output buffer that lives across
// iterations, so that after the first they measure writing, not the
// allocator's handling of a fresh megabyte.
void BM_JsonWriteBlock(benchmark::State& state) {
    const HeartbeatBlock& block = big_block();
    std::size_t bytes = 0;
    std::string out;
    for (auto _ : state) {
        out.clear();
        json::append(out, block);
        bytes = out.size();
        // Together with ClobberMemory this makes the compiler treat the written bytes as read, so
        // it cannot drop the writing.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWriteBlock)->Unit(benchmark::kMillisecond);

// About 4 MiB of transactions whose inputs all take the condition form, so
// that every input first fails as a key form: the cost must stay linear in
// the text, whatever the number of inputs.
const std::string& condition_inputs_text() {
    static const std::string text = [] {
        std::vector<Transaction> txs;
        std::string probe;
        for (std::uint32_t i = 0; probe.size() < 4 * 1'048'576; ++i) {
            HtlcCondition htlc{varied(i), KeyRef{0, varied(i + 1)}, KeyRef{0, varied(i + 2)}, 1000 + i};
            Transaction tx;
            tx.inputs.push_back(Input{OutPoint{varied(i + 3), 0}, Condition{htlc},
                                      Witness{Witness::HtlcClaim{varied(i + 4), signature(i)}}});
            tx.outputs.push_back(Output{varied(i + 5), 1});
            txs.push_back(tx);
            // Writing the whole list out is costly, so the size is measured only at every 256th
            // transaction. The loop can therefore end only right after a measurement, with a
            // multiple of 256 plus one transactions, and may overshoot 4 MiB by up to 256 of them.
            if (i % 256 == 0) probe = json::to_json(txs);
        }
        return json::to_json(txs);
    }();
    return text;
}

// Compare its bytes per second with BM_BaselineDomParseConditionInputs, which reads the same text.
void BM_JsonReadConditionInputs(benchmark::State& state) {
    const std::string& text = condition_inputs_text();
    for (auto _ : state) {
        auto txs = json::parse<std::vector<Transaction>>(text);
        if (!txs) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(txs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadConditionInputs)->Unit(benchmark::kMillisecond);

#ifdef OZRA_HAVE_NLOHMANN
// Stops at the document tree and never fills a HeartbeatBlock, so it does less than
// BM_JsonReadBlock. Freeing the tree is timed as well.
void BM_BaselineDomParseBlock(benchmark::State& state) {
    const std::string& text = big_text();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineDomParseBlock)->Unit(benchmark::kMillisecond);

// A document tree knows nothing of key or condition forms, so no input is tried twice here.
void BM_BaselineDomParseConditionInputs(benchmark::State& state) {
    const std::string& text = condition_inputs_text();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineDomParseConditionInputs)->Unit(benchmark::kMillisecond);

// The tree is parsed once before the loop, so only the writing is timed.
void BM_BaselineDomWriteBlock(benchmark::State& state) {
    const auto doc = nlohmann::json::parse(big_text());
    std::size_t bytes = 0;
    std::string out;
    for (auto _ : state) {
        // What dump() does, into the kept buffer instead of a new string.
        out.clear();
        // The serializer sits in the library's internal detail namespace, so a library update may
        // change it. The adapter appends to out, which is why out is cleared first.
        nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(out), ' ');
        // The arguments ask for compact output, with non-ASCII characters left unescaped and no
        // indentation; the space given to the constructor goes unused.
        writer.dump(doc, false, false, 0);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BaselineDomWriteBlock)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
}  // namespace ozra::consensus
