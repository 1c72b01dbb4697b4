#pragma once
// The wallet's whole life over one route: create, restore, unlock, back up
// or re-password the node's single wallet. The store operations stretch the
// password and touch files, so they run on the blocking pool with no lock
// held; the request's secrets are wiped once used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "adapters/consensus_local_state/preferences.hpp"
#include "adapters/consensus_wallet_store/secret.hpp"
#include "adapters/consensus_wallet_store/signing_key.hpp"
#include "app/miners/mining_switches.hpp"
#include "app/operator_api/refusal.hpp"
#include "base/error.hpp"
#include "json/record.hpp"

namespace ozra::app::operator_api {

inline constexpr std::size_t WALLET_PASSWORD_MAX_BYTES = 1024;

// The body of POST /api/wallet. Its texts are wiped when it goes.
struct WalletAccessRequest {
    std::optional<std::string> action;
    std::string password;
    std::optional<std::string> recovery_phrase;
    std::optional<std::string> new_password;

    WalletAccessRequest() = default;
    WalletAccessRequest(WalletAccessRequest&&) = default;
    WalletAccessRequest(const WalletAccessRequest&) = delete;
    WalletAccessRequest& operator=(const WalletAccessRequest&) = delete;
    ~WalletAccessRequest();
};
const json::Record<WalletAccessRequest>& json_record(const WalletAccessRequest*);

enum class WalletAction { create, restore, unlock, backup, change_password };

// Steps before any file is touched: the password's length in bytes.
Answer<void> check_access_password(const std::string& password);
// The action to run, from the request's action text and whether the wallet
// file exists.
Answer<WalletAction> choose_wallet_action(const std::optional<std::string>& action, bool file_exists);
// A file whose metadata cannot be read counts as absent.
bool wallet_file_exists(const std::filesystem::path& path);

struct WalletStoreResult {
    adapters::consensus_wallet_store::SigningKey root_key;
    std::optional<adapters::consensus_wallet_store::SecretText> recovery_phrase;
};

// The store operation of the action; blocks (key stretching, file writes).
Outcome<WalletStoreResult> run_wallet_store(WalletAction action, const std::filesystem::path& wallet_path,
                                            const WalletAccessRequest& request);

// The switches a wallet access restores from `mining.json` beside the
// wallet file; a missing or unreadable file leaves them as they are.
std::filesystem::path mining_file_beside(const std::filesystem::path& wallet_path);
void restore_mining_switches(const std::filesystem::path& wallet_path, miners::MiningSwitches& switches);

// The success body; it carries the phrase, so it lives in a wiped buffer.
adapters::consensus_wallet_store::SecretText wallet_access_json(
    bool created, const Hash32& public_key, const adapters::consensus_wallet_store::SecretText* phrase);

}  // namespace ozra::app::operator_api
