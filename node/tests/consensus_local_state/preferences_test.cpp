/*
 * Checks how the mining, pool and P2P preference records are loaded, validated and saved, using
 * real files in temporary directories. A table writes at most one file per row, runs the chosen
 * loader and compares the result, record or error, as one string. The later tests cover what such
 * a row can't show: address syntax including NUL bytes, the choice between two P2P files, the
 * selected network's defaults, exact bytes on disk, and a lock that stays refused after an
 * exception. The selected network must be set before a loader runs, because missing files and
 * missing members are filled from its ports.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "adapters/consensus_local_state/preferences.hpp"
#include "support/network_select.hpp"
#include "support/temp_dir.hpp"

namespace ozra::adapters::consensus_local_state {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;



// The loaded record as compact JSON, or "error: " and the whole error chain
// (without the JSON reader's position, which is that reader's own business).
template <class T>
std::string shown(const Outcome<T>& loaded) {
    if (!loaded) {
        std::string chain = loaded.error().chain();
        // The last occurrence is the one cut, so the same words earlier in the chain, for instance
        // inside a path, survive. A chain without a position is left whole.
        if (const auto at = chain.rfind(" at line "); at != std::string::npos) chain.resize(at);
        return "error: " + chain;
    }
    // A missing mining file loads successfully as an empty value, which prints as "null"; that is
    // how the table tells it from an error.
    return json::to_json(*loaded);
}

// Grows a JSON text to an exact byte count. Trailing spaces are JSON whitespace, so the record
// still parses the same and only the size limit can make a difference. The text must be shorter
// than the size, since resize would otherwise cut it.
std::string padded(std::string text, std::size_t size) {
    text.resize(size, ' ');
    return text;
}

enum class Loader { mining, p2p, pool };

// Each row gets its own directory, and the outcome is compared as a whole string, so a row fixes
// member order, defaults and error wording together.
TEST(Preferences, LoadEdgeCases) {
    OZRA_SELECT_NETWORK(consensus::Network::Mainnet);  // its default ports
    struct Case {
        const char* name;
        Loader loader;
        const char* file;  // nullptr: nothing written
        // Not used when file is null.
        std::string content;
        std::string expected;  // "{path}" stands for the written file's path
    };
    // Serves as input and as expected output, so its members stand in the order the writer uses.
    // The rows that omit the mode, reorder the members or use an array must all come out as this
    // text.
    const std::string pool_ok = R"({"enabled":true,"port":3334,"mode":"solo","fee_basis_points":25})";
    // Some rows carry two facts. Port 0 with fee 20000 reports the port, so the port is checked
    // before the fee. Fees are in basis points: 10000 is 100% and passes, 10001 does not. The
    // legacy file is read leniently: ports 0, 70000, -1 and 8080.5 fall back to 9444, yet a
    // malformed address is still an error. An announce address alone turns public_enabled on,
    // unless p2p_accept_inbound is false, which keeps the address but leaves it off.
    const Case cases[] = {
        {"pool missing", Loader::pool, nullptr, "", R"({"enabled":false,"port":3333,"mode":"solo","fee_basis_points":0})"},
        {"pool of exactly 4096 bytes", Loader::pool, "pool.json", padded(pool_ok, 4096), pool_ok},
        {"pool of 4097 bytes", Loader::pool, "pool.json", padded(pool_ok, 4097), "error: {path} exceeds 4096 bytes"},
        {"pool without mode", Loader::pool, "pool.json", R"({"fee_basis_points":25,"port":3334,"enabled":true})",
         pool_ok},
        {"pool of another mode", Loader::pool, "pool.json",
         R"({"enabled":true,"port":3334,"mode":"pplns","fee_basis_points":25})",
         "error: decoding {path}: unknown variant `pplns`, expected `solo`"},
        {"pool without fee", Loader::pool, "pool.json", R"({"enabled":true,"port":3334})",
         "error: decoding {path}: missing field `fee_basis_points`"},
        {"pool fee of 100%", Loader::pool, "pool.json", R"({"enabled":true,"port":1,"fee_basis_points":10000})",
         R"({"enabled":true,"port":1,"mode":"solo","fee_basis_points":10000})"},
        {"pool fee above 100%", Loader::pool, "pool.json", R"({"enabled":true,"port":1,"fee_basis_points":10001})",
         "error: pool fee must be between 0% and 100%"},
        {"pool port 0", Loader::pool, "pool.json", R"({"enabled":true,"port":0,"fee_basis_points":20000})",
         "error: pool port must be between 1 and 65535"},
        {"pool port beyond u16", Loader::pool, "pool.json", R"({"enabled":true,"port":65536,"fee_basis_points":0})",
         "error: decoding {path}: invalid value: integer `65536`, expected u16"},
        {"pool as an array", Loader::pool, "pool.json", R"([true,3334,"solo",25])", pool_ok},
        {"pool with text after it", Loader::pool, "pool.json", pool_ok + " x",
         "error: decoding {path}: trailing characters"},

        {"mining missing", Loader::mining, nullptr, "", "null"},
        {"mining with two members", Loader::mining, "mining.json", R"({"enabled":true,"workers":4})",
         R"({"enabled":true,"workers":4,"ledger_enabled":false,"last_ledger_ticket_height":null})"},
        {"mining as a two-element array", Loader::mining, "mining.json", "[true,4]",
         R"({"enabled":true,"workers":4,"ledger_enabled":false,"last_ledger_ticket_height":null})"},
        {"mining as a full array", Loader::mining, "mining.json", "[false,0,true,17]",
         R"({"enabled":false,"workers":0,"ledger_enabled":true,"last_ledger_ticket_height":17})"},
        {"mining with an unknown member", Loader::mining, "mining.json",
         R"({"enabled":true,"colour":[1,{"a":null}],"workers":300,"last_ledger_ticket_height":9})",
         R"({"enabled":true,"workers":300,"ledger_enabled":false,"last_ledger_ticket_height":9})"},
        {"mining with a repeated member", Loader::mining, "mining.json", R"({"enabled":true,"enabled":false})",
         "error: decoding {path}: duplicate field `enabled`"},
        {"mining of the wrong type", Loader::mining, "mining.json", R"("on")",
         "error: decoding {path}: invalid type: string \"on\", expected struct MiningPreference"},

        {"p2p and legacy missing", Loader::p2p, nullptr, "",
         R"({"public_enabled":false,"bind_port":9444,"public_address":null})"},
        {"p2p with an IPv6 address", Loader::p2p, "p2p.json",
         R"({"public_enabled":true,"bind_port":1,"public_address":"[2001:db8::1]:9444"})",
         R"({"public_enabled":true,"bind_port":1,"public_address":"[2001:db8::1]:9444"})"},
        {"p2p without address", Loader::p2p, "p2p.json", R"([false,65535])",
         R"({"public_enabled":false,"bind_port":65535,"public_address":null})"},
        {"p2p port 0", Loader::p2p, "p2p.json", R"({"public_enabled":true,"bind_port":0})",
         "error: P2P bind port must be between 1 and 65535"},
        {"p2p with a host name", Loader::p2p, "p2p.json",
         R"({"public_enabled":true,"bind_port":9444,"public_address":"node.example:9444"})",
         "error: invalid public P2P address node.example:9444: invalid socket address syntax"},
        {"p2p address without port", Loader::p2p, "p2p.json",
         R"({"public_enabled":true,"bind_port":9444,"public_address":"203.0.113.5"})",
         "error: invalid public P2P address 203.0.113.5: invalid socket address syntax"},
        {"legacy announce address alone", Loader::p2p, "config.json.backup",
         R"({"p2p_announce_addr":"203.0.113.5:9555"})",
         R"({"public_enabled":true,"bind_port":9444,"public_address":"203.0.113.5:9555"})"},
        {"legacy port 0", Loader::p2p, "config.json.backup", R"({"p2p_bind_port":0})",
         R"({"public_enabled":false,"bind_port":9444,"public_address":null})"},
        {"legacy port 70000", Loader::p2p, "config.json.backup", R"({"p2p_bind_port":70000})",
         R"({"public_enabled":false,"bind_port":9444,"public_address":null})"},
        {"legacy port -1", Loader::p2p, "config.json.backup", R"({"p2p_bind_port":-1})",
         R"({"public_enabled":false,"bind_port":9444,"public_address":null})"},
        {"legacy port 8080.5", Loader::p2p, "config.json.backup", R"({"p2p_bind_port":8080.5})",
         R"({"public_enabled":false,"bind_port":9444,"public_address":null})"},
        {"legacy port 8080", Loader::p2p, "config.json.backup", R"({"p2p_bind_port":8080,"other":[1]})",
         R"({"public_enabled":false,"bind_port":8080,"public_address":null})"},
        {"legacy inbound refused despite an address", Loader::p2p, "config.json.backup",
         R"({"p2p_accept_inbound":false,"p2p_announce_addr":"[::1]:1"})",
         R"({"public_enabled":false,"bind_port":9444,"public_address":"[::1]:1"})"},
        {"legacy inbound of the wrong type", Loader::p2p, "config.json.backup",
         R"({"p2p_accept_inbound":"yes","p2p_announce_addr":7})",
         R"({"public_enabled":false,"bind_port":9444,"public_address":null})"},
        {"legacy host name", Loader::p2p, "config.json.backup", R"({"p2p_announce_addr":"seed.example:9444"})",
         "error: invalid public P2P address seed.example:9444: invalid socket address syntax"},
        {"legacy array", Loader::p2p, "config.json.backup", R"([{"p2p_bind_port":1}])",
         R"({"public_enabled":false,"bind_port":9444,"public_address":null})"},
        {"legacy not JSON", Loader::p2p, "config.json.backup", "{",
         "error: decoding {path}: EOF while parsing an object"},
        {"legacy of exactly 1 MiB", Loader::p2p, "config.json.backup", padded(R"({"p2p_bind_port":2})", 1'048'576),
         R"({"public_enabled":false,"bind_port":2,"public_address":null})"},
        {"legacy over 1 MiB", Loader::p2p, "config.json.backup", padded("{}", 1'048'577),
         "error: {path} exceeds 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per row matters for the legacy rows: a p2p.json left by an earlier row
        // would be loaded instead of config.json.backup.
        TempDir dir;
        std::string expected = c.expected;
        if (c.file) {
            write_file(dir / c.file, c.content);
            // The directory is known only at run time, so the path is filled in here. Only the
            // first placeholder is replaced, and 6 is the length of "{path}"; a row that names the
            // path twice would need a loop.
            if (const auto at = expected.find("{path}"); at != std::string::npos)
                expected.replace(at, 6, (dir / c.file).string());
        }
        std::string got;
        // load_mining takes the file itself, while the other two take the directory and find their
        // file in it. For P2P that is needed because there are two candidates, p2p.json and
        // config.json.backup.
        switch (c.loader) {
            case Loader::mining: got = shown(load_mining(dir / "mining.json")); break;
            case Loader::p2p: got = shown(load_p2p(dir.path())); break;
            case Loader::pool: got = shown(load_pool(dir.path())); break;
        }
        EXPECT_EQ(got, expected);
    }
}

// The whole address text is the literal: a NUL inside it must not hide the
// rest from the parser, whichever file the address comes from.
TEST(Preferences, PublicAddressesAreWholeLiterals) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL; a plain literal would end there and test a shorter
    // address. The split "\0" "44" stops the compiler from reading \044, which is a single
    // character. An IPv4 tail counts as two groups, so six groups before it make eight and pass,
    // while seven make nine and fail. With eight groups written out, "::" has nothing left to
    // stand for. A zone must be a number: %3 passes, %eth0 does not.
    const std::pair<std::string, bool> addresses[] = {
        {"192.0.2.1:9444", true},
        {"0.0.0.0:1", true},
        {"255.255.255.255:65535", true},
        {"[::1]:9444", true},
        {"[::]:1", true},
        {"[2001:db8::1]:9444", true},
        {"[1:2:3:4:5:6:7:8]:1", true},
        {"[1::]:1", true},
        {"[::ffff:192.0.2.1]:1", true},
        {"[1:2:3:4:5:6:192.0.2.1]:1", true},
        {"[fe80::1%3]:1", true},
        {"192.0.2.1\0evil.example:9444"s, false},
        {"[::1\0junk]:9444"s, false},
        {"192.0.2.1:94\0" "44"s, false},
        {"192.0.2.256:1", false},
        {"192.0.2.01:1", false},
        {"192.0.2:1", false},
        {"192.0.2.1.5:1", false},
        {"192.0.2.:1", false},
        {"[1:2:3:4:5:6:7:8:9]:1", false},
        {"[1:2:3:4:5:6:7::8]:1", false},
        {"[1::2::3]:1", false},
        {"[12345::1]:1", false},
        {"[:1]:1", false},
        {"[1:]:1", false},
        {"[1:2:3:4:5:6:7:192.0.2.1]:1", false},
        {"[fe80::1%]:1", false},
        {"[fe80::1%eth0]:1", false},
        {"::1:9444", false},
        {"192.0.2.1:65536", false},
    };
    for (const auto& [address, valid] : addresses) {
        SCOPED_TRACE(address);
        // The port is valid and public access is on, so the address alone decides the result.
        auto checked = validate_p2p({true, 9444, address});
        EXPECT_EQ(checked.has_value(), valid);
        if (!valid) {
            // Both sides are std::string, so the comparison runs past a NUL and shows that the
            // message repeats the address in full.
            EXPECT_EQ(checked.error().chain(),
                      "invalid public P2P address " + address + ": invalid socket address syntax");
        }
    }
    // The same refusal for the NUL forms from the saved file and from the legacy fallback.
    for (const std::string escaped : {R"(192.0.2.1\u0000evil.example:9444)", R"([::1\u0000junk]:9444)"}) {
        SCOPED_TRACE(escaped);
        TempDir saved;
        write_file(saved / "p2p.json", R"({"public_enabled":true,"bind_port":9444,"public_address":")" + escaped + R"("})");
        EXPECT_FALSE(load_p2p(saved.path()));
        // The legacy case needs a directory without p2p.json, or the saved file would be loaded
        // and the fallback not reached.
        TempDir legacy;
        write_file(legacy / "config.json.backup", R"({"p2p_announce_addr":")" + escaped + R"("})");
        EXPECT_FALSE(load_p2p(legacy.path()));
    }
}

// Both files exist at the end with different ports, so the loaded port tells which one was used.
TEST(Preferences, SavedP2pFileWinsOverTheLegacyOne) {
    TempDir dir;
    write_file(dir / "config.json.backup", R"({"p2p_bind_port":1234})");
    // Shows first that the legacy file is readable and would supply 1234; without this the later
    // result could come from a legacy file that was being ignored anyway.
    EXPECT_EQ(load_p2p(dir.path())->bind_port, 1234);
    ASSERT_TRUE(save_p2p(dir / "p2p.json", {true, 4321, std::nullopt}));
    EXPECT_EQ(read_file(dir / "p2p.json"), R"({"public_enabled":true,"bind_port":4321,"public_address":null})");
    // config.json.backup still holds 1234 here, so 4321 can only come from p2p.json.
    EXPECT_EQ(load_p2p(dir.path()).value(), (P2pPreference{true, 4321, std::nullopt}));
}

// The same missing files as in the table, but with the other network selected: 13333 instead of
// 3333 and 19444 instead of 9444.
TEST(Preferences, TestnetDefaults) {
    OZRA_SELECT_NETWORK(consensus::Network::Testnet);
    TempDir dir;
    EXPECT_EQ(shown(load_pool(dir.path())), R"({"enabled":false,"port":13333,"mode":"solo","fee_basis_points":0})");
    EXPECT_EQ(shown(load_p2p(dir.path())), R"({"public_enabled":false,"bind_port":19444,"public_address":null})");
    // Parameters passed explicitly override the selected network: Testnet is still selected, yet
    // the mainnet port comes back.
    EXPECT_EQ(load_p2p_for(dir.path(), consensus::mainnet_params())->bind_port, 9444);
}

// Checks the bytes written as well as the reloaded values, since a writer and a reader that share
// a mistake would still agree with each other.
TEST(Preferences, WritersProduceCompactRecordsAndCheckPoolValues) {
    TempDir dir;
    // The record comes from a callback that save_mining_from runs itself, not from a ready value;
    // the poisoning test below depends on this.
    ASSERT_TRUE(save_mining_from(dir / "mining.json", [] { return MiningPreference{true, 8, true, 12}; }));
    EXPECT_EQ(read_file(dir / "mining.json"),
              R"({"enabled":true,"workers":8,"ledger_enabled":true,"last_ledger_ticket_height":12})");
    EXPECT_EQ(load_mining(dir / "mining.json").value(), (MiningPreference{true, 8, true, 12}));

    ASSERT_TRUE(save_pool(dir / "pool.json", {true, 4000, PoolMode::solo, 10'000}));
    EXPECT_EQ(read_file(dir / "pool.json"), R"({"enabled":true,"port":4000,"mode":"solo","fee_basis_points":10000})");
    // Port and fee are both out of range, and the port is the one reported, in the same order as
    // on loading. The next call repairs only the port, which brings out the fee error.
    EXPECT_EQ(save_pool(dir / "pool.json", {true, 0, PoolMode::solo, 10'001}).error().chain(),
              "pool port must be between 1 and 65535");
    EXPECT_EQ(save_pool(dir / "pool.json", {true, 1, PoolMode::solo, 10'001}).error().chain(),
              "pool fee must be between 0% and 100%");
    // Both refused saves left the earlier file in place; had either written, the port would be 0
    // or 1.
    EXPECT_EQ(load_pool(dir.path())->port, 4000);
}

// An exception inside the callback reaches the caller unchanged, and mining saves are refused from
// then on.
TEST(Preferences, AProducerThatThrowsPoisonsTheMiningLock) {
    TempDir dir;
    EXPECT_THROW(
        (void)save_mining_from(dir / "mining.json", []() -> MiningPreference { throw std::runtime_error("switches"); }),
        std::runtime_error);
    // This callback would succeed by itself, so the refusal can only stem from the earlier throw.
    auto refused = save_mining_from(dir / "mining.json", [] { return MiningPreference{}; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "mining preference lock poisoned");
    // Neither the throwing call nor the refused one may leave a file, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "mining.json"));
    // The other files have locks of their own.
    EXPECT_TRUE(save_p2p(dir / "p2p.json", {false, 1, std::nullopt}));
}

}  // namespace
}  // namespace ozra::adapters::consensus_local_state
