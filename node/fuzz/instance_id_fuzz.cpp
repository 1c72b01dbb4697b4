// Reads `instance-id` as the node does at start-up: the input is the file.
// Beyond "no crash" it checks the answer against a model of the format (32
// hexadecimal digits between ASCII white space, answered in lower case), the
// two documented refusals, and that a file that exists is never rewritten.
// Two inputs stand for other entries: the empty input for no file (an id is
// made, written and read back the same), "/" for a directory in its place.
//
// Coverage: node/src/adapters/consensus_local_state/instance_id.cpp
// Coverage: node/src/adapters/consensus_local_state/data_file.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/consensus_local_state/instance_id.hpp"
#include "scratch_dir.hpp"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The id the file holds by the format's own words, or empty.
std::string model(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    if (end - begin != 32) return {};
    std::string id;
    for (char c : text.substr(begin, 32)) {
        if (c >= '0' && c <= '9') id.push_back(c);
        else if (c >= 'a' && c <= 'f') id.push_back(c);
        else if (c >= 'A' && c <= 'F') id.push_back(static_cast<char>(c - 'A' + 'a'));
        else return {};
    }
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ozra;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& dir = fuzz::fresh_scratch();
    const auto path = dir / "instance-id";
    if (size == 0) {
        const auto made = adapters::consensus_local_state::load_or_create_instance_id(dir);
        fuzz::expect(made && model(*made) == *made && fuzz::read_file(path) == *made);
        const auto again = adapters::consensus_local_state::load_or_create_instance_id(dir);
        fuzz::expect(again && *again == *made);
        return 0;
    }
    if (text == "/") {
        std::filesystem::create_directory(path);
        const auto refused = adapters::consensus_local_state::load_or_create_instance_id(dir);
        fuzz::expect(!refused && refused.error().message() == "reading " + path.string());
        return 0;
    }
    fuzz::write_file(path, text);

    const auto id = adapters::consensus_local_state::load_or_create_instance_id(dir);
    const std::string expected = size > adapters::consensus_local_state::INSTANCE_ID_FILE_LIMIT ? "" : model(text);
    if (id) {
        fuzz::expect(*id == expected);
    } else if (size > adapters::consensus_local_state::INSTANCE_ID_FILE_LIMIT) {
        fuzz::expect(id.error().chain() == path.string() + " exceeds 512 bytes");
    } else {
        fuzz::expect(expected.empty());
        fuzz::expect(id.error().chain() == path.string() + " does not contain a valid node instance ID");
    }
    fuzz::expect(fuzz::read_file(path) == text);
    return 0;
}
