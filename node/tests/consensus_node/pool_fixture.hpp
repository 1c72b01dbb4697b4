#pragma once
// The set-up shared by the pool suites: a node on the fixture's main chain up
// to height 30 and the miner's outputs there, largest first, to spend.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "consensus_node/node_fixture.hpp"

namespace ozra::app::consensus_node::test {

// An admission's fee, or its whole error chain.
inline std::string outcome(const Outcome<std::uint64_t>& result) {
    return result ? "fee " + std::to_string(*result) : result.error().chain();
}

class FundedPool : public ::testing::Test {
protected:
    void open(PoolLimits limits = {}) {
        node_.emplace(open_node(dir_, main_up_to(30), limits));
        funds_ = outputs_of(node_->tip_state(), address_of(keys().miner));
        ASSERT_GE(funds_.size(), 20u);
    }
    void SetUp() override { open(); }

    ozra::test::TempDir dir_;
    std::optional<TestNode> node_;
    std::vector<std::pair<consensus::OutPoint, consensus::Output>> funds_;
};

}  // namespace ozra::app::consensus_node::test
