// The lottery runs for every applied block: three Heartbeats of the window,
// each a draw per active ticket. With the tracked-ticket cap of 4,096 all
// active, inclusion_winners is measured beside its floor, the bare draws
// (one tagged hash each). The winning test multiplies instead of dividing;
// the division that defines the threshold is measured beside it.

#include <benchmark/benchmark.h>

#include "consensus/lottery.hpp"

namespace ozra::consensus {
namespace {

Hash32 id_for(std::uint32_t i, std::uint8_t salt) {
    Hash32 id{};
    for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>((i * 2654435761u) >> (8 * b));
    id[31] = salt;
    return id;
}

const ConsensusState& full_state() {
    static const ConsensusState state = [] {
        ConsensusState s;
        s.height = 1'000;
        for (std::uint64_t h = 997; h <= 1'000; ++h) s.recent_heartbeats.push_back({id_for(h, 1), s.ledger_anchor, h});
        for (std::uint32_t i = 0; i < MAX_TRACKED_TICKETS; ++i) {
            const Hash32 id = id_for(i, 2);
            s.tracked_tickets.insert_or_assign(id, TrackedTicket{id, id_for(i, 3), id_for(i, 4), 900, 1'000'000 + i, 1'000});
        }
        return s;
    }();
    return state;
}

void BM_InclusionWinnersAtTicketCap(benchmark::State& state) {
    const ConsensusState& s = full_state();
    for (auto _ : state) benchmark::DoNotOptimize(inclusion_winners(s, s.height + 1));
}
BENCHMARK(BM_InclusionWinnersAtTicketCap)->Unit(benchmark::kMillisecond);

void BM_BareDrawsAtTicketCap_Baseline(benchmark::State& state) {
    const ConsensusState& s = full_state();
    for (auto _ : state) {
        for (std::size_t k = 1; k < s.recent_heartbeats.size(); ++k) {
            for (const auto& [id, ticket] : s.tracked_tickets) {
                benchmark::DoNotOptimize(lottery_draw(s.recent_heartbeats[k], ticket, 0));
            }
        }
    }
}
BENCHMARK(BM_BareDrawsAtTicketCap_Baseline)->Unit(benchmark::kMillisecond);

void BM_DrawWins(benchmark::State& state) {
    std::uint32_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(draw_wins(id_for(i++, 5), 1'000'000, 4'100'000'000));
}
BENCHMARK(BM_DrawWins);

void BM_ThresholdDivision_Baseline(benchmark::State& state) {
    std::uint32_t i = 0;
    for (auto _ : state) {
        const BigUint threshold = lottery_threshold(1'000'000, 4'100'000'000);
        benchmark::DoNotOptimize(BigUint::from_hash(id_for(i++, 5)) < threshold);
    }
}
BENCHMARK(BM_ThresholdDivision_Baseline);

}  // namespace
}  // namespace ozra::consensus
