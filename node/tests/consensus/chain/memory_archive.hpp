#pragma once
// An in-memory StateArchive for chain tests. It records how the chain uses
// it and can hand back damaged states to show that the chain ignores them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "consensus/state_archive.hpp"

namespace ozra::consensus::testing {

class MemoryArchive : public StateArchive {
public:
    std::string debug_text() const override { return "memory archive with " + std::to_string(states.size()) + " states"; }

    void put(const ConsensusState& state) override {
        states.insert_or_assign(state.block_hash, state);
        ++puts;
        ++puts_since_retain;
    }

    std::optional<ConsensusState> get(const Hash32& block_hash) override {
        ++gets;
        auto it = states.find(block_hash);
        if (it == states.end()) return std::nullopt;
        ConsensusState answer = it->second;
        if (damage) {
            // A state whose root no longer matches its block's header.
            answer.minted += 1;
        }
        return answer;
    }

    void retain(const std::function<bool(std::uint64_t)>& keep) override {
        ++retains;
        if (puts_since_retain == 0) retain_without_put = true;
        puts_since_retain = 0;
        std::erase_if(states, [&](const auto& entry) { return !keep(entry.second.height); });
    }

    std::map<Hash32, ConsensusState> states;
    bool damage = false;
    int puts = 0;
    int gets = 0;
    int retains = 0;
    int puts_since_retain = 0;
    bool retain_without_put = false;
};

}  // namespace ozra::consensus::testing
