#pragma once
// The encoded public wallet views of the node's current state. Explorers ask
// for the same busy address over and over between blocks, and encoding its
// page of outputs costs far more than serving the bytes, so each answer is
// kept with what it was read from: the node, its tip and its mempool
// revision. Any new block or mempool change makes a new key, so a kept
// answer is never older than the state the request found under the node mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace ozra::app::public_api {

struct WalletViewKey {
    Hash32 tip{};
    std::uint64_t mempool_revision = 0;
    Hash32 address{};
    std::uint64_t utxo_offset = 0;

    friend bool operator==(const WalletViewKey&, const WalletViewKey&) = default;
};

// At most this many answers, holding at most this many bytes together; the
// least recently used goes first, and a larger answer is not kept.
inline constexpr std::size_t KEPT_WALLET_VIEWS = 64;
inline constexpr std::size_t KEPT_WALLET_VIEW_BYTES = std::size_t{8} << 20;

class KeptWalletViews {
public:
    // `node` names the node the key was read from; answers kept for a node
    // that is gone are never handed out for another.
    std::shared_ptr<const std::string> find(const std::weak_ptr<const void>& node, const WalletViewKey& key);
    void keep(const std::weak_ptr<const void>& node, const WalletViewKey& key, std::shared_ptr<const std::string> body);

private:
    struct Entry {
        std::weak_ptr<const void> node;
        WalletViewKey key;
        std::shared_ptr<const std::string> body;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;  // most recently used first
    std::size_t bytes_ = 0;
};

// The one set of kept views of the process.
KeptWalletViews& kept_wallet_views();

}  // namespace ozra::app::public_api
