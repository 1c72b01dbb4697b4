#pragma once
// The shared state of the HTTP handlers as start-up builds it, over a node on
// the committed fixture chain in a directory of the caller's, with
// ui.sqlite3 projected from it beside the chain store. No listener and no
// test framework: the HTTP harness serves routers over it, and the route
// fuzz target dispatches to them directly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/http_api/contexts.hpp"
#include "support/temp_dir.hpp"

namespace ozra::test::http {

struct HttpStateOptions {
    // Heights of the fixture's main chain submitted (0: the whole main chain).
    std::uint64_t chain_height = 0;
    // Every fixture block instead, the invalid branch refused: the side branch
    // is active and main heights 26 to 30 stay indexed off it.
    bool all_fixture_blocks = false;
    // The store the handlers read instead of the ui.sqlite3 projected in the
    // directory.
    std::optional<std::filesystem::path> ui_store_path;
    // The fixture miner's wallet unlocked; otherwise locked (public key known).
    bool wallet_unlocked = true;
    // The access mode: with a token, a digest; `local_browser` as start-up
    // sets it.
    std::optional<std::string> operator_token;
    bool local_browser = true;
};

// Throws when the fixture does not replay or the store does not open.
app::http_api::OperatorContext fixture_http_state(const TempDir& dir, const HttpStateOptions& options);

}  // namespace ozra::test::http
