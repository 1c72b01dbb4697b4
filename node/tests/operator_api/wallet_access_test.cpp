// The wallet access route's decisions (password bounds, which action runs
// with and without a wallet file), its store operations over real files, the
// switches restored from `mining.json`, and its answer text.

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/consensus_wallet_store/wallet_store.hpp"
#include "app/operator_api/wallet_access.hpp"
#include "base/hex.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::operator_api {
namespace {

namespace store = adapters::consensus_wallet_store;

// Both bounds are inclusive: 1 to 1024 bytes pass, and an empty password gets the same refusal as
// one that is too long.
TEST(WalletAccess, PasswordLengthInBytes) {
    EXPECT_EQ(check_access_password("").error(),
              (Refusal{400, "wallet password must not be empty or longer than 1024 bytes"}));
    EXPECT_TRUE(check_access_password(std::string(1024, 'x')));
    EXPECT_FALSE(check_access_password(std::string(1025, 'x')));
    // 512 two-byte characters are 1,024 bytes; one more is too long.
    std::string umlauts;
    // Each round appends one character that takes two bytes in UTF-8, so 512 rounds give exactly
    // 1,024 bytes. Adding "a" makes 513 characters but 1,025 bytes; a check that counted
    // characters would let it through.
    for (int i = 0; i < 512; ++i) umlauts += "\xc3\xa4";
    EXPECT_TRUE(check_access_password(umlauts));
    EXPECT_FALSE(check_access_password(umlauts + "a"));
}

// The choice depends on two things, the action's text and whether the wallet file exists. With a
// file, a missing action means unlock, and a text other than unlock, backup or change_password
// gets the 409, even a word that is no action at all, such as "lock". Without a file, a missing
// action means create, the three actions that need a file get their own 400, and other texts are
// reported as unknown.
TEST(WalletAccess, ActionWithAndWithoutAFile) {
    const Refusal exists{409, "a wallet already exists on this node"};
    const Refusal none{400, "there is no wallet on this node yet"};
    const Refusal unknown{400, "wallet action must be create, restore, unlock, backup, or change_password"};
    struct Case {
        // A missing action and an empty one differ: std::nullopt takes the default for the file's
        // state, while "" is a text that matches no action. Matching is exact, so "Create" and
        // "create " are no actions either.
        std::optional<std::string> action;
        bool file;
        Answer<WalletAction> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, WalletAction::unlock},
        {std::nullopt, false, WalletAction::create},
        {"unlock", true, WalletAction::unlock},
        {"backup", true, WalletAction::backup},
        {"change_password", true, WalletAction::change_password},
        {"create", true, Unexpected{exists}},
        {"restore", true, Unexpected{exists}},
        {"Create", true, Unexpected{exists}},
        {"", true, Unexpected{exists}},
        {"lock", true, Unexpected{exists}},
        {"create ", true, Unexpected{exists}},
        {"create", false, WalletAction::create},
        {"restore", false, WalletAction::restore},
        {"unlock", false, Unexpected{none}},
        {"backup", false, Unexpected{none}},
        {"change_password", false, Unexpected{none}},
        {"Create", false, Unexpected{unknown}},
        {"lock", false, Unexpected{unknown}},
        {"", false, Unexpected{unknown}},
    };
    for (const Case& c : cases) {
        const auto chosen = choose_wallet_action(c.action, c.file);
        const std::string what = c.action.value_or("(none)") + (c.file ? " with a file" : " without");
        // This has to stop the test on a mismatch, because the branches below read the value or
        // the error of both results and only one of the two is there.
        ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << what;
        if (chosen) {
            EXPECT_EQ(*chosen, *c.expected) << what;
        } else {
            EXPECT_EQ(chosen.error(), c.expected.error()) << what;
        }
    }
}

TEST(WalletAccess, FileExistsOnlyWhenItsMetadataReads) {
    ozra::test::TempDir dir;
    EXPECT_FALSE(wallet_file_exists(dir / "wallet.json"));
    // The stream is a temporary, so it is closed and the file written by the end of this
    // statement. Its content is no wallet, yet the next check expects true: the function answers
    // whether the file is there, not whether it can be unlocked.
    std::ofstream(dir / "wallet.json") << "{}";
    EXPECT_TRUE(wallet_file_exists(dir / "wallet.json"));
    // Below a file, the path's metadata cannot be read.
    EXPECT_FALSE(wallet_file_exists(dir / "wallet.json" / "wallet.json"));
}

// Callers pass *access(...), so the request lives only until the end of the statement that runs
// the store operation. Nothing read from a result later may refer back into it.
std::unique_ptr<WalletAccessRequest> access(std::string password, std::optional<std::string> phrase = std::nullopt,
                                            std::optional<std::string> new_password = std::nullopt) {
    auto r = std::make_unique<WalletAccessRequest>();
    r->password = std::move(password);
    r->recovery_phrase = std::move(phrase);
    r->new_password = std::move(new_password);
    return r;
}

// The steps build on each other over one file: create writes it, backup and unlock read it,
// change_password rewrites it under a new password, and restore is tried against it last. The
// public key taken after create is compared after each successful step, which shows that the
// wallet inside stays the same.
TEST(WalletAccess, StoreOperationsOfEveryAction) {
    ozra::test::TempDir dir;
    const auto path = dir / "wallet.json";
    auto created = run_wallet_store(WalletAction::create, path, *access("correct horse"));
    ASSERT_TRUE(created) << created.error().chain();
    ASSERT_TRUE(created->recovery_phrase);
    // A plain copy is kept because the phrase is needed twice more: to compare with what backup
    // returns, and to restore the wallet into another file.
    const std::string phrase = created->recovery_phrase->str();
    // 23 single spaces separate 24 words.
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
    const Hash32 key = created->root_key.public_key();

    auto backup = run_wallet_store(WalletAction::backup, path, *access("correct horse"));
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->recovery_phrase->str(), phrase);
    EXPECT_EQ(backup->root_key.public_key(), key);

    // A wrong password is reported with the same text as a damaged file, so the caller can't tell
    // the two apart. The attempt leaves the wallet usable: the change further down still succeeds
    // with the first password.
    EXPECT_EQ(run_wallet_store(WalletAction::unlock, path, *access("wrong horse")).error().message(),
              "invalid wallet password or corrupted wallet");
    // No new password is an empty one: the store's length rule refuses it.
    EXPECT_EQ(run_wallet_store(WalletAction::change_password, path, *access("correct horse")).error().message(),
              "wallet password must contain at least 10 characters and at most 1024 bytes");
    // The old password opens the wallet and the new one replaces it. No recovery phrase comes back
    // from a change, unlike create and backup, so callers must not expect one in each result.
    auto changed = run_wallet_store(WalletAction::change_password, path,
                                    *access("correct horse", std::nullopt, "battery staple"));
    ASSERT_TRUE(changed);
    EXPECT_FALSE(changed->recovery_phrase);
    auto unlocked = run_wallet_store(WalletAction::unlock, path, *access("battery staple"));
    ASSERT_TRUE(unlocked);
    EXPECT_EQ(unlocked->root_key.public_key(), key);

    // The phrase restores the same key into a new file; never over one.
    EXPECT_FALSE(run_wallet_store(WalletAction::restore, path, *access("battery staple", phrase)));
    // The password and phrase are those just refused for the existing path; only the path differs,
    // so the refusal above came from the file being there.
    auto restored = run_wallet_store(WalletAction::restore, dir / "other.json", *access("battery staple", phrase));
    ASSERT_TRUE(restored) << restored.error().chain();
    EXPECT_EQ(restored->root_key.public_key(), key);
    // The path is free and the password long enough, so what is missing here is the phrase:
    // restore refuses to run without one.
    EXPECT_FALSE(run_wallet_store(WalletAction::restore, dir / "third.json", *access("battery staple")));
}

// Holds the switches together with short names for the four that the cases check. The references
// point into `held`, which is declared first so that it is built before they are bound.
struct Switches {
    miners::MiningSwitches held;
    std::atomic<bool>& heartbeat = held.heartbeat_enabled;
    std::atomic<std::uint32_t>& workers = held.heartbeat_workers;
    std::atomic<bool>& ledger = held.ledger_enabled;
    std::atomic<std::uint64_t>& last = held.ledger_last_ticket_height;
    // The starting values differ from those the files carry, so a field that was left alone can be
    // told from one that was written. The heartbeat switch is not set here: the table turns it on
    // itself, and the last case needs it off.
    Switches() {
        workers = 3;
        ledger = true;
        last = 55;
    }
    miners::MiningSwitches& refs() { return held; }
};

TEST(WalletAccess, SwitchesRestoredFromTheMiningFile) {
    struct Case {
        std::optional<std::string> file;  // none: no file
        bool heartbeat;
        std::uint32_t workers;
        bool ledger;
        std::uint64_t last;
    };
    // The rows show three rules. The worker count is taken only when the file says enabled, and is
    // then held within 1 to 256: 0 becomes 1, 1000 becomes 256, and 9 beside "enabled":false
    // leaves the 3 in place. The ledger switch follows the file in both directions. The last
    // ticket height is kept one higher, 120 as 121 and 0 as 1, so that 0 can mean no ticket, which
    // is what null or a missing field gives.
    const std::vector<Case> cases = {
        // Without a file, or with one that does not read, nothing changes.
        {std::nullopt, true, 3, true, 55},
        {"{not json", true, 3, true, 55},
        {R"({"enabled":false,"workers":9,"ledger_enabled":false,"last_ledger_ticket_height":120})", true, 3, false, 121},
        {R"({"enabled":true,"workers":0,"ledger_enabled":true,"last_ledger_ticket_height":null})", true, 1, true, 0},
        {R"({"enabled":true,"workers":1000,"ledger_enabled":false})", true, 256, false, 0},
        {R"({"enabled":true,"workers":7,"ledger_enabled":true,"last_ledger_ticket_height":0})", true, 7, true, 1},
    };
    for (const Case& c : cases) {
        // A new directory for each case keeps the row without a file from finding the mining.json
        // of an earlier row.
        ozra::test::TempDir dir;
        if (c.file) std::ofstream(dir / "mining.json") << *c.file;
        Switches s;
        s.heartbeat = true;  // a running miner stays on when the file says off
        // The function is given the wallet's path and reads mining.json beside it. No wallet.json
        // is created here, so the restore doesn't depend on one.
        restore_mining_switches(dir / "wallet.json", s.refs());
        const std::string what = c.file.value_or("(no file)");
        EXPECT_EQ(s.heartbeat.load(), c.heartbeat) << what;
        EXPECT_EQ(s.workers.load(), c.workers) << what;
        EXPECT_EQ(s.ledger.load(), c.ledger) << what;
        EXPECT_EQ(s.last.load(), c.last) << what;
    }
    // Switched off and told to stay off, the miner is not switched on.
    ozra::test::TempDir dir;
    std::ofstream(dir / "mining.json") << R"({"enabled":false,"workers":9,"ledger_enabled":false})";
    Switches s;
    restore_mining_switches(dir / "wallet.json", s.refs());
    EXPECT_FALSE(s.heartbeat.load());
    EXPECT_EQ(s.workers.load(), 3u);
}

TEST(WalletAccess, AnswerText) {
    // The first and last bytes differ from each other and from the zeros between them, so a
    // reversed or shortened key would show: "01", 60 zeros and "ab" make the 64 digits.
    Hash32 key{};
    key[0] = 0x01;
    key[31] = 0xab;
    const std::string key_hex = "01" + std::string(60, '0') + "ab";
    // A null phrase leaves the field out altogether instead of writing it as null.
    EXPECT_EQ(wallet_access_json(false, key, nullptr).str(),
              R"({"created":false,"public_key":")" + key_hex + R"("})");
    // The 64 is larger than the 20 characters appended; the answer below must carry just those 20,
    // with no padding.
    store::SecretText phrase(64);
    phrase.append("abandon ability able");
    EXPECT_EQ(wallet_access_json(true, key, &phrase).str(),
              R"({"created":true,"public_key":")" + key_hex + R"(","recovery_phrase":"abandon ability able"})");
}

}  // namespace
}  // namespace ozra::app::operator_api
