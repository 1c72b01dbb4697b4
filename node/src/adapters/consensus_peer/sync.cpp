#include "adapters/consensus_peer/sync.hpp"


#include "adapters/consensus_p2p/line.hpp"
#include "base/checked_math.hpp"
#include "consensus/json_forms.hpp"
#include "json/record.hpp"

namespace ozra::adapters::consensus_peer {

std::vector<Hash32> build_locator(std::span<const Hash32> canonical, const std::optional<Hash32>& sync_target) {
    return build_locator(canonical, {}, sync_target);
}

std::vector<Hash32> build_locator(std::span<const Hash32> canonical, std::span<const Hash32> extension,
                                  const std::optional<Hash32>& sync_target) {
    constexpr std::size_t computed_limit = 31;
    const std::uint64_t n = canonical.size() + extension.size();
    const auto at = [&](std::uint64_t height) -> const Hash32& {
        return height < canonical.size() ? canonical[height] : extension[height - canonical.size()];
    };
    std::vector<Hash32> locator;
    locator.reserve(consensus_p2p::MAX_LOCATOR_HASHES);
    std::uint64_t offset = 0;
    std::uint64_t step = 1;
    for (;;) {
        locator.push_back(at(n - 1 - offset));
        if (locator.size() >= 10) step = saturating_mul(step, 2);
        offset = saturating_add(offset, step);
        if (offset >= n || locator.size() >= computed_limit) break;
    }
    if (locator.back() != at(0)) locator.push_back(at(0));
    if (sync_target) {
        locator.insert(locator.begin(), *sync_target);
        if (locator.size() > consensus_p2p::MAX_LOCATOR_HASHES) locator.erase(locator.end() - 2);
    }
    return locator;
}

Outcome<Envelope> block_batch(std::vector<consensus::HeartbeatBlock> blocks) {
    const std::string empty_line = OZRA_TRY(consensus_p2p::encode_line(Envelope{consensus_p2p::Blocks{}}));
    std::uint64_t total = empty_line.size();
    consensus_p2p::Blocks kept;
    std::string text;
    for (std::size_t i = 0; i < blocks.size() && i < consensus_p2p::MAX_BLOCKS; ++i) {
        text.clear();
        json::append(text, blocks[i]);
        const std::uint64_t addition = text.size() + (i == 0 ? 0 : 1);
        if (total + addition > consensus_p2p::P2P_LINE_LIMIT) {
            if (i == 0) return fail("one Heartbeat block exceeds the P2P wire limit");
            break;
        }
        total += addition;
        kept.blocks.push_back(std::move(blocks[i]));
    }
    return Envelope{std::move(kept)};
}

std::map<Hash32, consensus::Transaction> merge_transactions(std::vector<consensus::Transaction> first,
                                                            std::vector<consensus::Transaction> second) {
    std::map<Hash32, consensus::Transaction> merged;
    for (auto* source : {&first, &second}) {
        for (auto& tx : *source) {
            const Hash32 id = consensus::transaction_id(tx);
            merged.try_emplace(id, std::move(tx));
        }
    }
    return merged;
}

std::vector<Envelope> transaction_batches(std::vector<consensus::Transaction> transactions) {
    std::vector<Envelope> batches;
    for (std::size_t start = 0; start < transactions.size(); start += consensus_p2p::MAX_RELAY_TRANSACTIONS) {
        const std::size_t end = std::min(transactions.size(), start + consensus_p2p::MAX_RELAY_TRANSACTIONS);
        consensus_p2p::Transactions batch;
        batch.transactions.assign(std::make_move_iterator(transactions.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(transactions.begin() + static_cast<std::ptrdiff_t>(end)));
        batches.push_back(Envelope{std::move(batch)});
    }
    return batches;
}

}  // namespace ozra::adapters::consensus_peer
