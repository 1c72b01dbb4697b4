/*
 * Stores configured peer addresses as a JSON array of strings and reads them back. Loading first
 * decodes the whole array, then parses each string as an address, so broken JSON fails the load
 * while a bad address costs only its own entry. Seeding builds on both directions: it writes the
 * bootstrap list when there is no file, and otherwise loads, merges and rewrites only on a change.
 */
#include "adapters/consensus_network/saved_peers.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "adapters/consensus_local_state/atomic_file.hpp"
#include "base/file_reader.hpp"
#include "base/line_writer.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_network {

namespace {

// Cuts at the last colon, so "host:9000" gives "host" and colons inside the host survive. The
// result is a view into the address's text and must not outlive it.
std::string_view host_part(const PeerAddress& address) {
    const std::string& text = address.text();
    return std::string_view(text).substr(0, text.rfind(':'));
}

// Accepts only an array of strings. If a step or the final check fails, the reader's error is
// returned and the strings read so far are discarded.
Outcome<std::vector<std::string>> decode_strings(std::string_view text) {
    json::Reader r(text);
    std::vector<std::string> out;
    json::Container opened;
    bool ok = r.open("a sequence", true, false, opened);
    while (ok) {
        bool more = false;
        if (!r.next_element(more)) {
            ok = r.abandon(json::Container::Array);
            break;
        }
        if (!more) {
            ok = r.close(json::Container::Array);
            break;
        }
        if (!r.read_string(out.emplace_back())) ok = r.abandon(json::Container::Array);
    }
    if (!ok || !r.finish()) return Unexpected<Error>{r.take_error()};
    return out;
}

}  // namespace

std::string format_saved_peers(const std::vector<PeerAddress>& peers) {
    std::string out;
    json::Writer w(out, json::Style::Pretty);
    w.begin_array();
    for (const PeerAddress& p : peers) w.string(p.text());
    w.end_array();
    return out;
}

Status write_saved_peers(const std::filesystem::path& path, const std::vector<PeerAddress>& peers) {
    const std::string bytes = format_saved_peers(peers);
    return consensus_local_state::write_atomically(
        path, as_bytes(bytes));
}

Outcome<std::vector<PeerAddress>> load_added_peers(const std::filesystem::path& path) {
    auto read = read_bounded_file(path, std::numeric_limits<std::uint64_t>::max() / 2);
    if (!read) return Unexpected<Error>{std::move(read.error().cause).context("reading saved peers")};
    std::vector<PeerAddress> out;
    if (!*read) return out;
    auto strings = decode_strings(**read);
    if (!strings) return Unexpected<Error>{std::move(strings.error()).context("decoding saved peers")};
    for (const std::string& entry : *strings) {
        // Counts accepted entries, not lines read: with two bad entries before 33 good ones, the
        // first 32 good ones are kept.
        if (out.size() == max_saved_peers) break;
        auto parsed = PeerAddress::from_str(entry);
        if (!parsed) {
            // Written as a JSON string so that quotes and control characters in the entry appear
            // escaped in the message.
            std::string quoted;
            json::Writer q(quoted);
            q.string(entry);
            print_error_line("skipping saved peer " + quoted + ": " + parsed.error().chain());
            continue;
        }
        out.push_back(std::move(*parsed));
    }
    return out;
}

Status seed_added_peers(const std::filesystem::path& path, const std::vector<PeerAddress>& bootstrap) {
    if (bootstrap.empty()) return {};
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) {
        auto written = write_saved_peers(path, bootstrap);
        if (!written) return Unexpected<Error>{std::move(written.error()).context("writing bootstrap peers")};
        return {};
    }
    auto saved = load_added_peers(path);
    if (!saved) return Unexpected<Error>{std::move(saved.error())};
    // An existing file with no usable entry is left alone, so bootstrap peers do not return to a
    // list that was emptied.
    if (saved->empty()) return {};
    std::vector<PeerAddress> merged;
    // Saved "a:1" and "b:5" with bootstrap "a:2" become "a:2" and "b:5". If "a:3" was saved too,
    // it also maps to "a:2" and is dropped as a duplicate. Bootstrap hosts that are not in the
    // saved list are not added.
    for (const PeerAddress& entry : *saved) {
        const auto same_host = std::find_if(bootstrap.begin(), bootstrap.end(),
                                            [&](const PeerAddress& b) { return host_part(b) == host_part(entry); });
        const PeerAddress& chosen = same_host != bootstrap.end() ? *same_host : entry;
        if (std::find(merged.begin(), merged.end(), chosen) == merged.end()) merged.push_back(chosen);
    }
    // Nothing moved and nothing was merged, so the file is not rewritten.
    if (merged == *saved) return {};
    auto written = write_saved_peers(path, merged);
    if (!written) return Unexpected<Error>{std::move(written.error()).context("writing bootstrap peers")};
    return {};
}

}  // namespace ozra::adapters::consensus_network
