/*
 * Decides from the wallet's JSON keys whether it has the old layout; a file that cannot be stat'ed
 * counts as not legacy, while a failed read or parse is returned as an error.
 */
#include "legacy_data/wallet_check.hpp"

#include <sys/stat.h>

#include "adapters/consensus_local_state/data_file.hpp"
#include "json/json.hpp"

namespace ozra::legacy_data {

Outcome<bool> wallet_file_is_legacy(const std::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
    const auto text = OZRA_TRY_CONTEXT(adapters::consensus_local_state::read_limited_bare(path, LEGACY_WALLET_FILE_LIMIT),
                                       "reading existing wallet file " + path.string());
    if (!text) return false;
    auto document = json::parse_value(*text);
    if (!document)
        return Unexpected{Error(document.error()).context("inspecting existing wallet file " + path.string())};
    const json::ValueRef root = document->root();
    // Only the presence of the keys matters: {"address": null} counts as legacy.
    return root.kind() == json::Kind::Object && root.find("address") && !root.find("public_key");
}

}  // namespace ozra::legacy_data
