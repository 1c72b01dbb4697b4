#pragma once
// Reading a block detail text as the screen-data store keeps it: the form
// the detail writers produce, also when members are left out or unknown ones
// are added.

#include <string_view>

#include "adapters/consensus_http/explorer_records/block_detail.hpp"
#include "base/result.hpp"
#include "json/error.hpp"

namespace ozra::app::explorer {

// The error's text is "{message} at line {l} column {c}".
Result<adapters::consensus_http::explorer_records::BlockDetailView, json::Error> parse_block_detail(std::string_view text);

}  // namespace ozra::app::explorer
