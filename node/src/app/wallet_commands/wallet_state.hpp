#pragma once
// The node's wallet record, shared by the HTTP handlers, the miners and the
// pool: the wallet file's path, the unlocked wallet (absent while locked) and
// the root public key read from the file (known while locked too).
//
// The lock is a blocking reader-writer lock held only for a copy or a
// replacement, never across a wait. A holder keeps using the wallet it took
// even after the wallet access route installs another one: the old wallet
// lives until its last holder lets go.
//
// A change that throws half-way leaves the record in an unknown state: the
// lock is then poisoned and every later access throws `LockPoisoned`, which
// ends the request or task that tried it, never the process.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "app/wallet_commands/wallet.hpp"
#include "base/bytes.hpp"

namespace ozra::app::wallet_commands {

// An internal fault: a lock whose holder failed in the middle of a change.
// The message is the lock's name followed by "lock poisoned".
struct LockPoisoned : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct WalletRecord {
    std::filesystem::path wallet_path;
    std::shared_ptr<const Wallet> unlocked;
    std::optional<Hash32> public_key;
};

class WalletState {
public:
    explicit WalletState(WalletRecord record) : record_(std::move(record)) {}
    WalletState(const WalletState&) = delete;
    WalletState& operator=(const WalletState&) = delete;

    // Runs `fn` on the record under the read lock (the status view and the
    // ticket quote compute under it, inside the node mutex).
    template <class F>
    auto read(F&& fn) const {
        std::shared_lock lock(mutex_);
        check();
        return std::forward<F>(fn)(static_cast<const WalletRecord&>(record_));
    }

    // Runs `change` on the record under the write lock; an exception out of
    // it poisons the lock and goes on to the caller.
    template <class F>
    auto write(F&& change) {
        std::unique_lock lock(mutex_);
        check();
        try {
            return std::forward<F>(change)(record_);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // The unlocked wallet, or null.
    std::shared_ptr<const Wallet> unlocked() const {
        return read([](const WalletRecord& record) { return record.unlocked; });
    }
    std::filesystem::path wallet_path() const {
        return read([](const WalletRecord& record) { return record.wallet_path; });
    }
    std::optional<Hash32> public_key() const {
        return read([](const WalletRecord& record) { return record.public_key; });
    }

private:
    void check() const {
        if (poisoned_) throw LockPoisoned("wallet state lock poisoned");
    }

    mutable std::shared_mutex mutex_;
    bool poisoned_ = false;
    WalletRecord record_;
};

using SharedWalletState = std::shared_ptr<WalletState>;

}  // namespace ozra::app::wallet_commands
