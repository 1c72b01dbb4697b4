/*
 * Prepares what a node sends a peer while chains are brought together: locators of block hashes,
 * batches of blocks, and relayed transactions with duplicates removed. The functions share no
 * state and work on their arguments alone. Both block functions rest on cut_batch, which encodes
 * blocks into one line until the next would not fit, so the envelope and the ready line stop at
 * the same block.
 */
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
    // With n = 20 the heights taken are 19 down to 10, then 8 and 4, since the step doubles from
    // the tenth entry on and the offsets run 9, 11, 15, 23. Offset 23 is past the chain, so the
    // loop ends and genesis is added below.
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
        // Needs n of at least 1, or the subtraction wraps. Later rounds stay in range because the
        // loop ends once offset reaches n.
        locator.push_back(at(n - 1 - offset));
        if (locator.size() >= 10) step = saturating_mul(step, 2);
        offset = saturating_add(offset, step);
        if (offset >= n || locator.size() >= computed_limit) break;
    }
    // The steps can land on genesis by themselves, as with n = 12 where offset 11 is height 0, and
    // it must not appear twice.
    if (locator.back() != at(0)) locator.push_back(at(0));
    if (sync_target) {
        locator.insert(locator.begin(), *sync_target);
        // 31 computed hashes, genesis and the target make 33. The entry before genesis gives way,
        // so both ends of the list survive.
        if (locator.size() > consensus_p2p::MAX_LOCATOR_HASHES) locator.erase(locator.end() - 2);
    }
    return locator;
}

namespace {

// The texts of the leading blocks whose line fits the wire limit, joined by
// commas, placed between the brackets of `empty_line`.
struct BatchCut {
    std::string line;
    std::size_t count = 0;
};

Outcome<BatchCut> cut_batch(std::span<const consensus::HeartbeatBlock> blocks) {
    BatchCut cut{OZRA_TRY(consensus_p2p::encode_line(Envelope{consensus_p2p::Blocks{}}))};
    const std::size_t brackets = cut.line.rfind("[]");
    if (brackets == std::string::npos) return fail("the empty Blocks line has no block list");
    const std::string tail = cut.line.substr(brackets + 1);
    cut.line.resize(brackets + 1);
    // Counts the closing text from the start, though it is appended last. With 20 bytes of frame
    // and a limit of 100, blocks of 40 and 39 bytes both fit: 20 + 40 + 1 + 39 = 100.
    std::uint64_t total = cut.line.size() + tail.size();
    for (std::size_t i = 0; i < blocks.size() && i < consensus_p2p::MAX_BLOCKS; ++i) {
        const std::size_t mark = cut.line.size();
        if (i != 0) cut.line += ',';
        json::append(cut.line, blocks[i]);
        if (total + (cut.line.size() - mark) > consensus_p2p::P2P_LINE_LIMIT) {
            // An error, because a batch with no blocks would look the same as having none to send.
            if (i == 0) return fail("one Heartbeat block exceeds the P2P wire limit");
            // Takes back the comma together with the block that did not fit.
            cut.line.resize(mark);
            break;
        }
        total += cut.line.size() - mark;
        cut.count = i + 1;
    }
    cut.line += tail;
    return cut;
}

}  // namespace

Outcome<Envelope> block_batch(std::vector<consensus::HeartbeatBlock> blocks) {
    const BatchCut cut = OZRA_TRY(cut_batch(blocks));
    blocks.resize(cut.count);
    return Envelope{consensus_p2p::Blocks{std::move(blocks)}};
}

Outcome<std::string> block_batch_line(std::span<const consensus::HeartbeatBlock> blocks) {
    BatchCut cut = OZRA_TRY(cut_batch(blocks));
    return std::move(cut.line);
}

std::map<Hash32, consensus::Transaction> merge_transactions(std::vector<consensus::Transaction> first,
                                                            std::vector<consensus::Transaction> second) {
    std::map<Hash32, consensus::Transaction> merged;
    for (auto* source : {&first, &second}) {
        for (auto& tx : *source) {
            const Hash32 id = consensus::transaction_id(tx);
            // try_emplace leaves an existing entry alone, so on a shared id the transaction from
            // `first` wins.
            merged.try_emplace(id, std::move(tx));
        }
    }
    return merged;
}

std::vector<Envelope> transaction_batches(std::vector<consensus::Transaction> transactions) {
    std::vector<Envelope> batches;
    // 2,500 transactions give batches of 1,024, 1,024 and 452; no transactions give no envelope.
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
