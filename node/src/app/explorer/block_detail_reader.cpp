/*
 * Turns a stored block detail text into a BlockDetailView through the generic JSON parser, handing
 * any parse error to the caller.
 */
#include "app/explorer/block_detail_reader.hpp"

#include "adapters/consensus_http/explorer_records/block_detail_json.hpp"
#include "json/record.hpp"

namespace ozra::app::explorer {

Result<adapters::consensus_http::explorer_records::BlockDetailView, json::Error> parse_block_detail(std::string_view text) {
    return json::parse<adapters::consensus_http::explorer_records::BlockDetailView>(text);
}

}  // namespace ozra::app::explorer
