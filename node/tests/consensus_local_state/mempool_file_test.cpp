/*
 * Covers saving a mempool snapshot as JSON and loading it again, including malformed files and the
 * size limit. A snapshot travels through save_mempool to disk and back through load_mempool, then
 * is compared as a value or, through shown_snapshot, as text. That helper turns success and
 * failure alike into one string, so a table can hold both kinds of result.
 */
#include <filesystem>
#include <string>

#include "adapters/consensus_local_state/mempool_file.hpp"
#include "support/filled.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_local_state {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using ozra::test::filled;

// Holds one entry of each kind, with a different small number in nearly every field, so that two
// fields swapped on the way to disk or back would show in the comparison. The transaction appears
// twice, alone and inside the candidate.
MempoolSnapshot sample_snapshot() {
    MempoolSnapshot snapshot;
    consensus::Transaction tx;
    tx.inputs.push_back({{filled(1), 2}, {consensus::KeyRef{0, filled(3)}}, {consensus::Witness::Key{Bytes(64, 4)}}});
    tx.outputs.push_back({filled(5), 600});
    snapshot.transactions.push_back(tx);
    consensus::TicketTransaction ticket;
    ticket.inputs.push_back({{filled(6), 0}, filled(7), Bytes(64, 8)});
    ticket.budget = 1000;
    ticket.duration = 10;
    ticket.mining_public_key = filled(9);
    ticket.lottery_seed = filled(10);
    ticket.change = consensus::Output{filled(11), 12};
    snapshot.tickets.push_back(ticket);
    consensus::Sidecar candidate;
    candidate.header.lottery_height = 13;
    candidate.header.signature = Bytes(64, 14);
    candidate.transactions.push_back(tx);
    snapshot.candidates.push_back(candidate);
    return snapshot;
}

// The loaded snapshot as its compact JSON, or "error: " and the error chain
// without the JSON reader's position.
std::string shown_snapshot(const Outcome<MempoolSnapshot>& loaded) {
    if (!loaded) {
        std::string chain = loaded.error().chain();
        // The last match is cut, because the position stands at the end of the chain.
        if (const auto at = chain.rfind(" at line "); at != std::string::npos) chain.resize(at);
        return "error: " + chain;
    }
    return json::to_json(*loaded);
}

TEST(MempoolFile, SavesCompactlyAndReadsBack) {
    TempDir dir;
    const fs::path path = dir / "mempool.json";
    // Empty lists are still written out, so all three members are present in the file.
    ASSERT_TRUE(save_mempool(path, MempoolSnapshot{}));
    EXPECT_EQ(read_file(path), R"({"transactions":[],"tickets":[],"candidates":[]})");

    const MempoolSnapshot snapshot = sample_snapshot();
    ASSERT_TRUE(save_mempool(path, snapshot));
    const std::string text = read_file(path);
    // Pins the compact form and the member order at the start of the file, which the round trip
    // alone would not notice.
    EXPECT_EQ(text.rfind(R"({"transactions":[{"version":3,"inputs":[)", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    auto loaded = load_mempool(path);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(*loaded, snapshot);
}

TEST(MempoolFile, ReadEdgeCases) {
    const std::string empty = R"({"transactions":[],"tickets":[],"candidates":[]})";
    struct Case {
        const char* name;
        std::string content;  // empty: no file
        std::string expected;
    };
    // The candidates may be left out, in the object and in the array form, but the tickets may
    // not. Unknown members are skipped while repeated ones are refused, and whitespace around the
    // record is allowed though other text after it is not. A missing file loads as an empty
    // snapshot.
    const Case cases[] = {
        {"missing file", "", empty},
        {"no candidates", R"({"transactions":[],"tickets":[]})", empty},
        {"no tickets", R"({"transactions":[]})", "error: decoding {path}: missing field `tickets`"},
        {"unknown member", R"({"version":2,"tickets":[],"transactions":[],"extra":{"a":[1]}})", empty},
        {"repeated tickets", R"({"transactions":[],"tickets":[],"tickets":[]})",
         "error: decoding {path}: duplicate field `tickets`"},
        {"array form of two", "[[],[]]", empty},
        {"array form of three", " [[],[],[]]\n", empty},
        {"array form of one", "[[]]", "error: decoding {path}: invalid length 1, expected struct MempoolSnapshot with 3 elements"},
        {"not a record", R"("mempool")",
         "error: decoding {path}: invalid type: string \"mempool\", expected struct MempoolSnapshot"},
        {"text after it", empty + "x", "error: decoding {path}: trailing characters"},
        {"a bad transaction", R"({"transactions":[{}],"tickets":[]})",
         "error: decoding {path}: missing field `version`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "mempool.json";
        // Empty content stands for no file at all, so a file of zero length is not among these
        // cases.
        if (!c.content.empty()) write_file(path, c.content);
        std::string expected = c.expected;
        // Each case has its own directory, so the real path can only be filled in here; 6 is the
        // length of the placeholder.
        if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
        EXPECT_EQ(shown_snapshot(load_mempool(path)), expected);
    }
}

TEST(MempoolFile, SizeLimitIsInclusive) {
    TempDir dir;
    const fs::path path = dir / "mempool.json";
    // Sparse files of zero bytes: at the limit the file is read (and is no
    // JSON); one byte more is refused before anything is read.
    write_file(path, "");
    // Growing the file fills it with zero bytes without writing them out. The two different errors
    // show which side of the limit was hit: a decoding error at 67,108,864 bytes, the size error
    // at 67,108,865.
    fs::resize_file(path, MEMPOOL_FILE_LIMIT);
    EXPECT_EQ(shown_snapshot(load_mempool(path)), "error: decoding " + path.string() + ": expected value");
    fs::resize_file(path, MEMPOOL_FILE_LIMIT + 1);
    EXPECT_EQ(shown_snapshot(load_mempool(path)), "error: " + path.string() + " exceeds 67108864 bytes");
}

}  // namespace
}  // namespace ozra::adapters::consensus_local_state
