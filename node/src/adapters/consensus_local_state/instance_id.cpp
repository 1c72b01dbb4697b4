/*
 * Returns the id stored in the data directory, or draws a random one and stores it when there is
 * no file yet. The write goes through write_atomically, and a new id is returned only once that
 * has succeeded.
 */
#include "adapters/consensus_local_state/instance_id.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

#include "adapters/consensus_local_state/atomic_file.hpp"
#include "adapters/consensus_local_state/data_file.hpp"
#include "base/hex.hpp"

namespace ozra::adapters::consensus_local_state {

namespace {

constexpr std::size_t ID_BYTES = 16;

std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// A file that exists but holds no valid id is an error and is never replaced, so a damaged file
// cannot silently give the node a new identity.
Outcome<std::string> load_or_create_instance_id(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / "instance-id";
    const std::optional<std::string> stored = OZRA_TRY(read_limited(path, INSTANCE_ID_FILE_LIMIT));
    if (stored) {
        const std::string_view id = trim(*stored);
        // An empty file ends here too, since it is read as an empty text and not as a missing
        // file.
        if (id.size() != 2 * ID_BYTES || !from_hex(id))
            return fail(path.string() + " does not contain a valid node instance ID");
        std::string lower(id);
        // The id is returned in lower case while the file stays as it was. std::tolower is
        // undefined for negative values, hence the cast to unsigned char.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }
    std::array<std::uint8_t, ID_BYTES> random{};
    if (::getentropy(random.data(), random.size()) != 0)
        return fail("generating node instance ID failed: " + os_error(errno).message());
    std::string id = hex(random);
    OZRA_TRY(write_atomically(path, as_bytes(id)));
    return id;
}

}  // namespace ozra::adapters::consensus_local_state
