// The candidate batch: ranking by fee, the size budget with its 4-byte
// counts, spent outpoints, fee overflow and the one-by-one rebuild, over an
// injected batch check so each rule is shown on its own.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/consensus_node/ledger_selection.hpp"
#include "node_tasks/stderr_lines.hpp"

namespace ozra::app::consensus_node::test {
namespace {

using consensus::Transaction;

// A transaction spending (id_byte, 0) whose canonical length (with
// witnesses) is `length` when given, padded through its signature.
Transaction spending(std::uint8_t id_byte, std::uint8_t salt, std::optional<std::size_t> length = std::nullopt) {
    Transaction tx;
    consensus::Input input;
    input.previous_output.transaction_id.fill(id_byte);
    input.witness.value = consensus::Witness::Key{Bytes{salt}};
    tx.inputs.push_back(input);
    tx.outputs.push_back(consensus::Output{Hash32{salt}, 1});
    if (length) {
        auto& signature = std::get<consensus::Witness::Key>(tx.inputs[0].witness.value).signature;
        while (tx.canonical(true).size() < *length) signature.resize(signature.size() + (*length - tx.canonical(true).size()), salt);
        EXPECT_EQ(tx.canonical(true).size(), *length);
    }
    return tx;
}

// Each transaction alone passes with its listed fee (unlisted ones fail);
// together they pass unless every id of `poisoned` is in the batch.
struct InjectedCheck {
    std::map<Hash32, std::uint64_t> fees;
    std::set<Hash32> poisoned;
    int joint_checks = 0;

    LedgerBatchCheck check() {
        return [this](const consensus::ConsensusState&, std::span<const Transaction> batch,
                      std::uint64_t) -> consensus::CResult<std::uint64_t> {
            if (batch.size() == 1) {
                const auto fee = fees.find(consensus::transaction_id(batch[0]));
                if (fee == fees.end()) return consensus::invalid("fails alone");
                return fee->second;
            }
            ++joint_checks;
            std::size_t hits = 0;
            for (const Transaction& tx : batch) hits += poisoned.count(consensus::transaction_id(tx));
            if (!poisoned.empty() && hits == poisoned.size()) return consensus::invalid("fails together");
            return 0;
        };
    }
};

struct Case {
    const char* name;
    std::vector<std::pair<Transaction, std::optional<std::uint64_t>>> pool;  // fee; none: fails alone
    std::vector<std::size_t> poisoned;                                        // indexes into pool
    std::vector<std::size_t> expected;                                        // indexes into pool
    bool warns;
};

std::vector<Transaction> ids_sorted(std::vector<Transaction> txs) {
    std::sort(txs.begin(), txs.end(), [](const Transaction& a, const Transaction& b) {
        return consensus::transaction_id(a) < consensus::transaction_id(b);
    });
    return txs;
}

TEST(LedgerSelection, ChoosesByFeeWithinTheBudgetWithoutConflictsAndRebuildsOneByOne) {
    const std::uint64_t budget = CANDIDATE_TRANSACTION_BUDGET;
    // Two of these never fit together: 4 + 2 × (4 + 300,000) > 523,776.
    const std::size_t big = 300'000;
    // Alone with the 4-byte list count and its own 4-byte count: exactly the budget.
    const std::size_t exact = budget - 8;
    const std::vector<Case> cases = {
        {"fee order, all fit", {{spending(1, 1), 5}, {spending(2, 2), 9}, {spending(3, 3), 7}}, {}, {0, 1, 2}, false},
        {"failing alone is left out", {{spending(1, 1), 5}, {spending(2, 2), std::nullopt}}, {}, {0}, false},
        {"empty pool", {}, {}, {}, false},
        {"same outpoint: higher fee wins", {{spending(1, 1), 5}, {spending(1, 2), 9}}, {}, {1}, false},
        {"a lower-ranked big one is skipped, a later small one taken",
         {{spending(1, 1, big), 30}, {spending(2, 2, big), 20}, {spending(3, 3), 10}}, {}, {0, 2}, false},
        {"exactly the budget fits", {{spending(1, 1, exact), 3}}, {}, {0}, false},
        {"one byte over is skipped", {{spending(1, 1, exact + 1), 3}, {spending(2, 2), 1}}, {}, {1}, false},
        {"a fee that would overflow the total is skipped",
         {{spending(1, 1), UINT64_MAX}, {spending(2, 2), 1}, {spending(3, 3), 0}}, {}, {0, 2}, false},
        {"a failing joint check rebuilds one by one",
         {{spending(1, 1), 30}, {spending(2, 2), 20}, {spending(3, 3), 10}}, {0, 1}, {0, 2}, true},
    };
    // Equal fees on one outpoint: the lower id wins.
    {
        Transaction a = spending(1, 1), b = spending(1, 2);
        const bool a_lower = consensus::transaction_id(a) < consensus::transaction_id(b);
        InjectedCheck check;
        check.fees = {{consensus::transaction_id(a), 4}, {consensus::transaction_id(b), 4}};
        std::map<Hash32, Transaction> pool{{consensus::transaction_id(a), a}, {consensus::transaction_id(b), b}};
        const auto batch = select_ledger_batch({}, pool, 7, check.check());
        ASSERT_EQ(batch.size(), 1u);
        EXPECT_EQ(batch[0], a_lower ? a : b);
    }
    for (const Case& c : cases) {
        InjectedCheck check;
        std::map<Hash32, Transaction> pool;
        for (const auto& [tx, fee] : c.pool) {
            pool.emplace(consensus::transaction_id(tx), tx);
            if (fee) check.fees[consensus::transaction_id(tx)] = *fee;
        }
        for (std::size_t i : c.poisoned) check.poisoned.insert(consensus::transaction_id(c.pool[i].first));
        std::vector<Transaction> expected;
        for (std::size_t i : c.expected) expected.push_back(c.pool[i].first);

        app::node_tasks::test::StderrLines lines;
        const auto batch = select_ledger_batch({}, pool, 7, check.check());
        lines.stop();
        EXPECT_EQ(batch, ids_sorted(expected)) << c.name;
        const std::string warning =
            "warning: a template of independent mempool objects failed validation; selecting one by one\n";
        EXPECT_EQ(lines.text(), c.warns ? warning : "") << c.name;
    }
}

}  // namespace
}  // namespace ozra::app::consensus_node::test
