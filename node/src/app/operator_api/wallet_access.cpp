/*
 * Turns a wallet request into one store operation and its answer. The data runs in one direction:
 * the file's presence and the action text select a WalletAction, the action selects the store
 * call, and the resulting key and optional phrase go into the response text. Refusals carry an
 * HTTP status and are settled before the store is called, while store failures come back as an
 * Outcome. Passwords and phrases are passed on as views of the request, so the request has to
 * outlive the store call.
 */
#include "app/operator_api/wallet_access.hpp"

#include <algorithm>
#include <system_error>

#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "base/hex.hpp"

namespace ozra::app::operator_api {

namespace store = adapters::consensus_wallet_store;
using store::SecretText;

namespace {

// Wipes the whole capacity, not just the current length, because a string that was shortened or
// moved from may still hold old characters beyond its size. The wipe comes before clear(), which
// only resets the length.
void wipe_text(std::string& text) {
    store::wipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace

// The action is no secret and is left alone. A moved-from request runs this too: its optionals
// stay engaged after the move, so their strings are wiped as well.
WalletAccessRequest::~WalletAccessRequest() {
    wipe_text(password);
    if (recovery_phrase) wipe_text(*recovery_phrase);
    if (new_password) wipe_text(*new_password);
}

// The pointer only selects the overload for this type and is never read. The record is built on
// the first call and shared afterwards.
const json::Record<WalletAccessRequest>& json_record(const WalletAccessRequest*) {
    static const json::Record<WalletAccessRequest> record(
        "WalletAccessRequest",
        {json::field<&WalletAccessRequest::action>("action", json::Presence::Defaulted),
         json::field<&WalletAccessRequest::password>("password"),
         json::field<&WalletAccessRequest::recovery_phrase>("recovery_phrase", json::Presence::Defaulted),
         json::field<&WalletAccessRequest::new_password>("new_password", json::Presence::Defaulted)});
    return record;
}

Answer<void> check_access_password(const std::string& password) {
    // The size counts bytes, not characters: 1,024 ASCII letters pass, but so do no more than 512
    // two-byte characters.
    if (password.empty() || password.size() > WALLET_PASSWORD_MAX_BYTES)
        return refuse(400, "wallet password must not be empty or longer than 1024 bytes");
    return {};
}

Answer<WalletAction> choose_wallet_action(const std::optional<std::string>& action, bool file_exists) {
    // A request without an action unlocks the wallet that is there or creates the first one. The
    // comparison is exact, so "Create" matches nothing: it gets 409 beside an existing wallet and
    // the 400 listing the actions without one.
    const std::string chosen = action ? *action : (file_exists ? "unlock" : "create");
    const bool opens = chosen == "unlock" || chosen == "backup" || chosen == "change_password";
    const bool makes = chosen == "create" || chosen == "restore";
    // With a wallet present only the actions on it run: whatever else is
    // asked for (a misspelt "Create" too) must not read as a chance to make one.
    if (file_exists && !opens) return refuse(409, "a wallet already exists on this node");
    if (!file_exists && opens) return refuse(400, "there is no wallet on this node yet");
    if (!file_exists && !makes)
        return refuse(400, "wallet action must be create, restore, unlock, backup, or change_password");
    if (chosen == "create") return WalletAction::create;
    if (chosen == "restore") return WalletAction::restore;
    if (chosen == "unlock") return WalletAction::unlock;
    if (chosen == "backup") return WalletAction::backup;
    // Only change_password can reach this point, since the refusals above stop every text outside
    // the five actions.
    return WalletAction::change_password;
}

bool wallet_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload reports failure without throwing. It follows symbolic links, so a
    // dangling link counts as absent, and a directory at the path counts as present.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

Outcome<WalletStoreResult> run_wallet_store(WalletAction action, const std::filesystem::path& wallet_path,
                                            const WalletAccessRequest& request) {
    const std::string_view password = request.password;
    switch (action) {
    case WalletAction::create: {
        store::RecoverableWallet made = OZRA_TRY(store::create_recoverable(wallet_path, password));
        return WalletStoreResult{std::move(made.root_key), std::move(made.recovery_phrase)};
    }
    case WalletAction::restore: {
        // An absent phrase is handed on as empty text, leaving the verdict to the store; the new
        // password below is treated the same way.
        const std::string_view phrase = request.recovery_phrase ? std::string_view(*request.recovery_phrase) : "";
        return WalletStoreResult{OZRA_TRY(store::restore(wallet_path, password, phrase)), std::nullopt};
    }
    case WalletAction::unlock:
        return WalletStoreResult{OZRA_TRY(store::load(wallet_path, password)), std::nullopt};
    case WalletAction::backup: {
        // Backup makes two store calls with the same password, one for the phrase and one for the
        // key, because the result needs a root key for every action.
        SecretText phrase = OZRA_TRY(store::recovery_phrase(wallet_path, password));
        return WalletStoreResult{OZRA_TRY(store::load(wallet_path, password)), std::move(phrase)};
    }
    case WalletAction::change_password: {
        const std::string_view fresh = request.new_password ? std::string_view(*request.new_password) : "";
        return WalletStoreResult{OZRA_TRY(store::change_password(wallet_path, password, fresh)), std::nullopt};
    }
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return fail("unknown wallet action");
}

std::filesystem::path mining_file_beside(const std::filesystem::path& wallet_path) {
    // A wallet path without a directory has an empty parent, which gives a relative "mining.json".
    return wallet_path.parent_path() / "mining.json";
}

void restore_mining_switches(const std::filesystem::path& wallet_path, miners::MiningSwitches& switches) {
    auto loaded = adapters::consensus_local_state::load_mining(mining_file_beside(wallet_path));
    // The outer test covers a failed load and the inner one a file that is not there; the switches
    // are touched only when both pass.
    if (loaded && *loaded) switches.restore(**loaded);
}

SecretText wallet_access_json(bool created, const Hash32& public_key, const SecretText* phrase) {
    // The fixed text and the 64 digits of the key take at most 118 bytes: 95 up to the last digit,
    // 1 for the quote, 21 around the phrase and 1 for the brace. Any new field must be added to
    // the 128.
    SecretText out(128 + (phrase != nullptr ? phrase->view().size() : 0));
    out.append(created ? "{\"created\":true,\"public_key\":\"" : "{\"created\":false,\"public_key\":\"");
    out.append(hex(public_key));
    out.append("\"");
    if (phrase != nullptr) {
        // Lowercase words and blanks: nothing in a phrase needs escaping.
        out.append(",\"recovery_phrase\":\"");
        out.append(phrase->view());
        out.append("\"");
    }
    out.append("}");
    return out;
}

}  // namespace ozra::app::operator_api
