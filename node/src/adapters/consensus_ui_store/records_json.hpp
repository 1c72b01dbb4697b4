#pragma once
// JSON forms of the rows the read queries return, as the explorer and the
// public statistics send them: every key in its fixed order, absent options as null.

#include "adapters/consensus_ui_store/records.hpp"
#include "json/record.hpp"

namespace ozra::adapters::consensus_ui_store {

const json::Record<UiHeartbeat>& json_record(const UiHeartbeat*);
const json::Record<UiMetric>& json_record(const UiMetric*);
const json::Record<UiMinerRank>& json_record(const UiMinerRank*);
const json::Record<UiLeaderboards>& json_record(const UiLeaderboards*);

}  // namespace ozra::adapters::consensus_ui_store
