#pragma once
// The pool's payout mode. "solo" is the only mode; any other name is refused
// when read.

#include "json/json.hpp"

namespace ozra::adapters::consensus_local_state {

enum class PoolMode { solo };

bool json_read(json::Reader& reader, PoolMode& mode);
void json_write(json::Writer& writer, const PoolMode& mode);

}  // namespace ozra::adapters::consensus_local_state
