// Feeds arbitrary bytes to the block and transaction readers, straight from
// text and from a buffered value. Beyond "no crash, no leak, no undefined
// behaviour" it checks that both reading modes accept the same documents and
// that whatever is read is written and read back unchanged.
//
// Coverage: node/src/consensus/json_forms_blocks.cpp node/src/consensus/json_forms_transactions.cpp

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "consensus/json_forms.hpp"
#include "json/json.hpp"

namespace {

template <class T>
void exercise(std::string_view text, const ozra::json::Parsed<ozra::json::Value>& buffered) {
    using namespace ozra;
    auto direct = json::parse<T>(text);
    const bool buffered_ok = buffered && json::parse<T>(*buffered).has_value();
    if (direct.has_value() != buffered_ok) __builtin_trap();
    if (!direct) return;
    const std::string written = json::to_json(*direct);
    auto again = json::parse<T>(written);
    if (!again || !(*again == *direct) || json::to_json(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto buffered = ozra::json::parse_value(text);
    exercise<ozra::consensus::HeartbeatBlock>(text, buffered);
    exercise<ozra::consensus::Transaction>(text, buffered);
    exercise<std::vector<ozra::consensus::Transaction>>(text, buffered);
    return 0;
}
