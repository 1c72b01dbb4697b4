#pragma once
// Data directories for the ozra-sidecar process tests: a temporary home, the
// fixture chain stored through the chain store, and the usual loopback
// arguments with system-chosen ports.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ozra::test {

class NodeDir {
public:
    NodeDir();
    const std::filesystem::path& home() const { return home_.path(); }
    // The data directory the tests pass with --data-dir.
    std::filesystem::path data_dir() const { return home_.path() / "data"; }
    std::filesystem::path operator/(const std::string& name) const { return data_dir() / name; }

    // Testnet, the data directory, port 0 on 127.0.0.1 for HTTP and P2P, no
    // bootstrap peers; `extra` follows.
    std::vector<std::string> args(const std::vector<std::string>& extra = {}) const;
    // HOME pointing at the temporary home, plus `extra`.
    std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const;

private:
    TempDir home_;
};

// Stores the fixture's main chain up to `height` (30 at most) into
// data_dir/chain.sqlite3 through the node and its chain store.
void store_fixture_chain(const std::filesystem::path& data_dir, std::uint64_t height = 30);

// The 1,200-block chain of the benchmark data (node/bench/data), loaded once.
const testing::ChainFixture& long_bench_chain();
// Stores its main chain into data_dir/chain.sqlite3 through the chain store, in one save.
void store_long_bench_chain(const std::filesystem::path& data_dir);

}  // namespace ozra::test
