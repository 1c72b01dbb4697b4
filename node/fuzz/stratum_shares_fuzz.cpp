// A Stratum session judging shares on real jobs. The input is read as a
// script of miner requests (subscribe, configure, authorize, suggested
// difficulties, shares built from the job the session sent, resubmissions,
// lines of any text) and pool events (new work on the same or another
// parent, a tip that moves before the session hears of it), 24 steps long,
// or up to 48 while the input is on its way to the end of the difficulty
// window (thirty accepted shares) and after it. The jobs are
// templates made here with a share difficulty low enough that the fuzzer
// finds shares that meet it, and a block target no hash meets, so no share
// becomes a block. Every reply is compared with a model written here: it
// keeps the jobs as a miner learns them from "mining.notify", rebuilds the
// coinbase and the 80-byte header from those texts with its own double
// SHA-256 (OpenSSL), reads hexadecimal numbers by its own rules, and decides
// each share in the documented order (unauthorized, malformed, stale job,
// stale tip, version bits, ntime, low difficulty, duplicate, accepted). The
// miner's counters and the session's run of rejections are checked too.
//
// Coverage: node/src/app/stratum_pool/session.cpp

// The one-call SHA256() keeps state per thread until the thread ends; the
// three-call form keeps none.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "app/stratum_pool/job.hpp"
#include "app/stratum_pool/session.hpp"
#include "app/stratum_pool/stratum_lines.hpp"
#include "consensus/network.hpp"
#include "fuzz_input.hpp"
#include "fuzz_loop.hpp"
#include "quarantine.hpp"
#include "json/json.hpp"

namespace {

namespace asio = boost::asio;
namespace sp = ozra::app::stratum_pool;
using ozra::Hash32;
using ozra::fuzz::FuzzInput;

// The line of the check that failed goes to the log before the fuzzer keeps
// the input.
void check(bool holds, int line) {
    if (holds) return;
    std::fprintf(stderr, "stratum_shares_fuzz: the check at line %d failed\n", line);
    __builtin_trap();
}
#define expect(holds) check((holds), __LINE__)

// ---- the model's own pieces

std::optional<std::string> model_unhex(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Digits of either case, an optional leading plus, leading zeros allowed,
// at most 0xffffffff.
std::optional<std::uint32_t> model_hex_u32(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const char lower = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
        const auto at = std::string_view("0123456789abcdef").find(lower);
        if (at == std::string_view::npos) return std::nullopt;
        value = value * 16 + at;
        if (value > 0xffffffffu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string sha256d(std::string_view bytes) {
    unsigned char once[32], twice[32];
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, bytes.data(), bytes.size());
    SHA256_Final(once, &ctx);
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, once, sizeof once);
    SHA256_Final(twice, &ctx);
    return std::string(reinterpret_cast<const char*>(twice), 32);
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string hex8(std::uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// The share difficulty of a big-endian hash: the target of difficulty one
// over the hash, read byte by byte in doubles.
double model_difficulty(std::string_view hash) {
    double x = 0;
    for (char c : hash) x = x * 256.0 + static_cast<unsigned char>(c);
    if (x == 0) return INFINITY;
    return 0xffff * std::ldexp(1.0, 208) / x;
}

// ---- the jobs offered

// Share difficulties of jobs: hashes below 2^248, 2^252 and 2^254 meet the
// first three, any hash the last.
const double DIFFICULTIES[] = {model_difficulty(std::string(1, '\x01') + std::string(31, '\0')),
                               model_difficulty(std::string(1, '\x10') + std::string(31, '\0')),
                               model_difficulty(std::string(1, '\x40') + std::string(31, '\0')), 1e-70};

constexpr std::uint32_t START_TIME = 1'800'000'000;
const Hash32 PARENTS[2] = {Hash32{0x11, 0x22, 0x33}, Hash32{0x44, 0x55, 0x66}};
const Hash32 ADDRESSES[2] = {Hash32{0xab, 0xcd}, Hash32{0x01, 0x02, 0x03, 0x04}};

// A template after the Stratum activation height whose block target is zero
// (no hash is a block) and whose share difficulty is `difficulty`.
sp::SharedJob make_job(std::size_t parent, std::uint32_t time_step, double difficulty) {
    ozra::consensus::HeartbeatBlock block;
    auto& h = block.header;
    h.network = std::string(ozra::consensus::chain_params().network_id);
    h.height = 400;
    h.parent = PARENTS[parent];
    h.timestamp = START_TIME + time_step;
    h.miner_public_key = Hash32{7, 7, 7};
    h.block_version = 0x20000000;
    h.post_state_root = Hash32{9};
    auto job = std::make_shared<sp::Job>(sp::Job::from_template(std::move(block)));
    job->difficulty = difficulty;
    return job;
}

// The jobs an input can post, made once and copied at each post, so that
// every post is a job of its own as the pool's are: making one (a block, its
// coinbase and their hex texts) cost as much as the session's handling of
// the request that posts it.
constexpr std::uint32_t TIME_STEPS = 8;
sp::SharedJob job_of(std::size_t parent, std::uint32_t time_step, std::size_t difficulty) {
    static const auto jobs = [] {
        std::vector<sp::SharedJob> made;
        for (std::size_t d = 0; d < std::size(DIFFICULTIES); ++d)
            for (std::size_t p = 0; p < std::size(PARENTS); ++p)
                for (std::uint32_t t = 0; t < TIME_STEPS; ++t) made.push_back(make_job(p, t, DIFFICULTIES[d]));
        return made;
    }();
    if (time_step >= TIME_STEPS) __builtin_trap();
    return std::make_shared<const sp::Job>(*jobs[(difficulty * std::size(PARENTS) + parent) * TIME_STEPS + time_step]);
}

std::string address_text(const Hash32& address) {
    std::string out;
    for (auto b : address) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// ---- what the model knows, as a miner and as the pool's owner

// The shares that end the session's difficulty window.
constexpr std::uint32_t WINDOW_SHARES = 30;
// Steps of an input: 24, time enough for 16 jobs to push out the first; an
// input on its way to the window's end runs on while the window can still
// end within 48 steps, and to the 48th once it has ended. Inputs that went
// nowhere near the window ran up to 48 steps too, most of the target's time.
constexpr int SHORT_STEPS = 24;
constexpr int MAX_STEPS = 48;

struct ModelJob {
    std::string id, prevhash, coinb1, coinb2;
    std::uint32_t version = 0, nbits = 0, ntime = 0;
    std::size_t parent = 0;
    double difficulty = 0;  // announced with it
};

struct Posted {
    std::size_t parent;
    std::uint32_t time_step;
};

struct Model {
    bool subscribed = false;
    std::string extranonce1;
    std::optional<std::size_t> worker;  // index into ADDRESSES
    std::optional<std::size_t> subscription;
    std::uint32_t mask = 0;
    std::optional<double> announced;
    std::deque<ModelJob> sent;
    std::uint64_t job_counter = 0;
    std::set<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>> seen;
    std::size_t tip = 0;
    std::map<std::size_t, Posted> posted;  // the board's job per address
    double session_difficulty = 1024;
    std::uint32_t window = 0;  // accepted shares since the window began
    bool window_ended = false;
    std::uint32_t rejected_in_a_row = 0;
    std::uint64_t accepted = 0, rejected = 0, stale = 0;
};

std::string error_text(std::int64_t id, int code, std::string_view message) {
    return "{\"error\":[" + std::to_string(code) + ",\"" + std::string(message) + "\",null],\"id\":" +
           std::to_string(id) + ",\"result\":null}";
}
std::string true_text(std::int64_t id) { return "{\"error\":null,\"id\":" + std::to_string(id) + ",\"result\":true}"; }

// Reads JSON text the target wrote or the session answered into `value`,
// whose buffers are kept from one line to the next: a value made for each
// line grew its list of nodes afresh, most of the allocations of a step.
// The plain reader, as a miner's would: one document, its strings UTF-8.
void read_json(std::string_view text, ozra::json::Value& value) {
    ozra::json::Reader reader(text);
    expect(reader.read_value(value) && reader.finish());
}

std::string text_of(const ozra::json::ValueRef& v) { return std::string(v.as_string().value_or("\x01")); }

double number_of(const ozra::json::ValueRef& v) {
    const auto& node = v.node();
    if (node.kind == ozra::json::Kind::Float) return std::bit_cast<double>(node.bits);
    if (node.kind == ozra::json::Kind::Unsigned) return static_cast<double>(node.bits);
    __builtin_trap();
}

// Reads the lines after a reply: notifications only, each as the model
// expects; `clean` is the flag the new work must carry.
void take_work(Model& m, const std::vector<std::string>& lines, std::size_t from, bool expect_work, bool clean,
               double job_difficulty) {
    static ozra::json::Value decoded;
    std::size_t notifies = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        read_json(lines[i], decoded);
        const auto root = decoded.root();
        const std::string method = text_of(*root.find("method"));
        const auto params = root.find("params")->elements();
        if (method == "mining.set_difficulty") {
            expect(notifies == 0 && params.size() == 1);
            const double value = number_of(params[0]);
            // Capped at the job's difficulty, which is below the start of 1024.
            expect(value == job_difficulty && m.announced != value);
            m.announced = value;
            continue;
        }
        expect(method == "mining.notify" && params.size() == 9 && ++notifies == 1);
        expect(expect_work && m.subscription && m.posted.count(*m.subscription));
        const Posted posted = m.posted.at(*m.subscription);
        ModelJob job;
        job.id = text_of(params[0]);
        job.prevhash = text_of(params[1]);
        job.coinb1 = text_of(params[2]);
        job.coinb2 = text_of(params[3]);
        expect(params[4].kind() == ozra::json::Kind::Array && params[4].size() == 0);
        const std::string version = text_of(params[5]), nbits = text_of(params[6]), ntime = text_of(params[7]);
        expect(version.size() == 8 && nbits.size() == 8 && ntime.size() == 8);
        job.version = *model_hex_u32(version);
        job.nbits = *model_hex_u32(nbits);
        job.ntime = *model_hex_u32(ntime);
        expect(job.version == 0x20000000 && job.ntime == START_TIME + posted.time_step);
        expect(params[8].as_bool() == clean);
        ++m.job_counter;
        char id[17];
        std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(m.job_counter));
        expect(job.id == id);
        job.parent = posted.parent;
        expect(m.announced.has_value());
        job.difficulty = *m.announced;
        if (clean || (!m.sent.empty() && m.sent.front().parent != job.parent)) {
            m.sent.clear();
            m.seen.clear();
        }
        m.sent.push_back(job);
        while (m.sent.size() > 16) m.sent.pop_front();
    }
    expect(notifies == (expect_work && m.subscription && m.posted.count(*m.subscription) ? 1u : 0u));
}

// The verdict on one share by the documented order; the hash from the
// notified texts as a miner assembles them.
std::string judge(Model& m, std::int64_t id, const std::vector<std::optional<std::string>>& p, bool* accepted) {
    *accepted = false;
    const auto reject = [&](int code, std::string_view message) {
        ++m.rejected_in_a_row;
        return error_text(id, code, message);
    };
    if (!m.worker) return reject(24, "Unauthorized worker");
    const auto at = [&](std::size_t i) { return i < p.size() ? p[i] : std::nullopt; };
    const auto extranonce2 = at(2) ? model_unhex(*at(2)) : std::nullopt;
    const auto ntime = at(3) ? model_hex_u32(*at(3)) : std::nullopt;
    const auto nonce = at(4) ? model_hex_u32(*at(4)) : std::nullopt;
    const auto rolled = at(5) ? model_hex_u32(*at(5)) : std::optional<std::uint32_t>(0);
    if (!at(1) || !extranonce2 || extranonce2->size() != 4 || !ntime || !nonce || !rolled)
        return reject(20, "Malformed share");
    const auto job = std::find_if(m.sent.begin(), m.sent.end(), [&](const ModelJob& j) { return j.id == *at(1); });
    if (job == m.sent.end() || job->parent != m.tip) {
        ++m.stale;
        return reject(21, "Job not found (stale)");
    }
    const double required = std::min(*m.announced, job->difficulty);
    if ((*rolled & ~m.mask) != 0) {
        ++m.rejected;
        return reject(20, "Version bits outside the negotiated mask");
    }
    if (*ntime != job->ntime) {
        ++m.rejected;
        return reject(20, "ntime must stay as sent");
    }
    const std::uint32_t version = (job->version & ~m.mask) | *rolled;
    const std::string coinbase =
        *model_unhex(job->coinb1) + *model_unhex(m.extranonce1) + *extranonce2 + *model_unhex(job->coinb2);
    const std::string root = sha256d(coinbase);
    const std::string prev = *model_unhex(job->prevhash);
    std::string header;
    put_le32(header, version);
    for (int word = 0; word < 8; ++word)
        for (int b = 0; b < 4; ++b) header.push_back(prev[4 * word + 3 - b]);
    header += root;
    put_le32(header, job->ntime);
    put_le32(header, job->nbits);
    put_le32(header, *nonce);
    std::string hash = sha256d(header);
    std::reverse(hash.begin(), hash.end());
    if (model_difficulty(hash) < required * 0.999999) {
        ++m.rejected;
        return reject(23, "Low difficulty share");
    }
    if (!m.seen.insert({*extranonce2, *nonce, version, *ntime}).second) {
        ++m.rejected;
        return reject(22, "Duplicate share");
    }
    ++m.accepted;
    m.rejected_in_a_row = 0;
    *accepted = true;
    return true_text(id);
}

// A spelling of a 32-bit number the reader must take: either case, leading
// zeros, a plus sign.
std::string spell_u32(FuzzInput& in, std::uint32_t value) {
    const std::uint8_t how = in.byte();
    std::string text = hex8(value);
    if (how & 1) std::transform(text.begin(), text.end(), text.begin(), [](char c) { return std::toupper(c); });
    if (how & 2) text.insert(0, std::string(how >> 5, '0'));
    if (how & 4) text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    if (how & 8) text.insert(0, "+");
    return text;
}

// Texts that look like a field but are not one, or are one only by chance.
std::string odd_text(FuzzInput& in) {
    static const char* const forms[] = {"", "+", "-1", "0x10", "100000000", "1ffffffff", "12 34", "g0", "0000000000000001",
                                        "ABCDEF", "1234567", "123456789", "deadbeef00", "+-1", " 1"};
    const std::uint8_t pick = in.byte();
    if (pick < 200) return forms[pick % (sizeof forms / sizeof *forms)];
    // Printable ASCII: a line that is not UTF-8 never reaches the session.
    std::string text(in.take(in.byte() % 12));
    for (char& c : text) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 95);
    return text;
}

void write_param(ozra::json::Writer& w, const std::optional<std::string>& text) {
    if (text)
        w.string(*text);
    else
        w.unsigned_integer(7);  // a number where a text belongs
}

asio::awaitable<void> run(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::size_t difficulty = in.byte() % std::size(DIFFICULTIES);
    const double job_difficulty = DIFFICULTIES[difficulty];

    sp::PoolHandle pool(sp::PoolPreference{true, 3333, sp::PoolMode::solo, 0}, std::nullopt);
    auto board = std::make_shared<sp::WorkBoard>(pool, nullptr, [] { return std::nullopt; });
    auto slots = std::make_shared<sp::ConnectionSlots>(64, 32);
    auto owned = std::make_unique<sp::Session>(pool, board, sp::RemoteAddress{asio::ip::make_address("127.0.0.1"), 1},
                                               slots);
    sp::Session& session = *owned;
    // The window of the difficulty step never ends by time: only 30 shares end it.
    const auto now = sp::Clock::now();
    session.set_clock([now] { return now; });
    pool.put_miner(session.id(), sp::MinerStats{});

    Model m;
    std::int64_t next_id = 1;
    std::vector<std::optional<std::string>> last_share;
    bool have_last = false;

    // The requests this target writes are ASCII on one line: what the line
    // reader adds to the JSON reader is the line target's to check.
    ozra::json::Value request;
    const auto send = [&](const std::string& line) -> asio::awaitable<std::vector<std::string>> {
        read_json(line, request);
        auto replies = co_await session.handle_message(request.root());
        expect(!replies.empty());
        co_return replies;
    };
    const auto post = [&](std::size_t address, Posted posted) -> asio::awaitable<void> {
        co_await board->post(PARENTS[posted.parent], ADDRESSES[address],
                             job_of(posted.parent, posted.time_step, difficulty));
        m.posted[address] = posted;
        m.tip = posted.parent;
    };
    const auto submit = [&](const std::vector<std::optional<std::string>>& p) -> asio::awaitable<void> {
        const std::int64_t id = next_id++;
        std::string line;
        line.reserve(256);
        ozra::json::Writer w(line);
        w.begin_object();
        w.key("id");
        w.unsigned_integer(static_cast<std::uint64_t>(id));
        w.key("method");
        w.string("mining.submit");
        w.key("params");
        w.begin_array();
        for (const auto& text : p) write_param(w, text);
        w.end_array();
        w.end_object();
        const auto replies = co_await send(line);
        bool accepted = false;
        expect(replies[0] == judge(m, id, p, &accepted));
        bool changed = false;
        if (accepted && ++m.window == WINDOW_SHARES) {
            // No time passes, so the step is the ratio's cap, limited to
            // one where the job's difficulty is below one.
            changed = m.session_difficulty != 1.0;
            m.session_difficulty = 1.0;
            m.window = 0;
            m.window_ended = true;
        }
        take_work(m, replies, 1, changed, false, job_difficulty);
    };

    for (int step = 0; step < MAX_STEPS && !in.empty(); ++step) {
        if (step >= SHORT_STEPS && !m.window_ended && m.window + (MAX_STEPS - step) < WINDOW_SHARES) break;
        const std::int64_t id = next_id++;
        const std::uint8_t op = in.byte() % 11;
        switch (op) {
            case 0: {  // subscribe
                const auto replies = co_await send(R"({"id":)" + std::to_string(id) +
                                                   R"(,"method":"mining.subscribe","params":["fuzz/1"]})");
                expect(replies.size() == 1);
                ozra::json::Value decoded;
                read_json(replies[0], decoded);
                const auto result = decoded.root().find("result")->elements();
                expect(result.size() == 3 && result[2].as_unsigned() == 4u);
                m.extranonce1 = text_of(result[1]);
                expect(m.extranonce1 == hex8(session.extranonce1()));
                m.subscribed = true;
                break;
            }
            case 1: {  // configure
                const std::uint8_t how = in.byte();
                const std::uint32_t asked = in.u32();
                std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"mining.configure","params":[)";
                line += how & 1 ? R"(["version-rolling"])" : R"(["minimum-difficulty"])";
                if (how & 2) line += R"(,{"version-rolling.mask":")" + hex8(asked) + "\"}";
                line += "]}";
                const auto replies = co_await send(line);
                expect(replies.size() == 1);
                if (how & 1) {
                    m.mask = (how & 2 ? asked : 0xffffffffu) & 0x1fffe000;
                    expect(replies[0].find(R"("version-rolling.mask":")" + hex8(m.mask) + "\"") != std::string::npos);
                }
                break;
            }
            case 2: {  // authorize, with the board holding the address's job
                const std::uint8_t how = in.byte();
                const std::size_t address = how & 1;
                const bool well_formed = (how & 6) != 6;
                std::string user = well_formed ? address_text(ADDRESSES[address]) : "not-an-address";
                if (how & 8) std::transform(user.begin(), user.end(), user.begin(), [](char c) { return std::toupper(c); });
                if (how & 16) user += ".rig";
                co_await post(address, Posted{m.tip, (how >> 5) % 4u});
                const auto replies = co_await send(R"({"id":)" + std::to_string(id) +
                                                   R"(,"method":"mining.authorize","params":[")" + user + "\"]}");
                if (!m.subscribed) {
                    expect(replies.size() == 1 && replies[0] == error_text(id, 25, "Not subscribed"));
                } else if (!well_formed) {
                    expect(replies.size() == 1 &&
                           replies[0] == error_text(id, 24,
                                                    "Use your ozra address (64 hex characters) as user name, "
                                                    "optionally followed by .worker"));
                } else {
                    expect(replies[0] == true_text(id));
                    if (m.subscription && *m.subscription != address) m.posted.erase(*m.subscription);
                    m.subscription = address;
                    m.worker = address;
                    take_work(m, replies, 1, true, true, job_difficulty);
                }
                break;
            }
            case 3:    // new work on this or another parent, as the board's update tells it
            case 4: {  // the tip moves; the session hears of it later, if at all
                const std::uint8_t how = in.byte();
                const Posted posted{static_cast<std::size_t>(how & 1), (how >> 1) % 8u};
                co_await post(m.subscription.value_or(0), posted);
                --next_id;
                if (op == 4) break;
                const bool clean = (how & 0x80) != 0;
                const auto lines = co_await session.new_work(clean);
                take_work(m, lines, 0, true, clean, job_difficulty);
                break;
            }
            case 5: {  // suggest a difficulty
                const std::uint8_t how = in.byte();
                std::string value = how & 1   ? std::to_string(in.byte() % 8)
                                    : how & 2 ? "\"high\""
                                    : how & 4 ? "-2"
                                              : "0.25";
                const auto replies = co_await send(R"({"id":)" + std::to_string(id) +
                                                   R"(,"method":"mining.suggest_difficulty","params":[)" + value + "]}");
                expect(replies[0] == true_text(id));
                if (how & 1) m.session_difficulty = std::max(1.0, static_cast<double>(value[0] - '0'));
                else if (!(how & 2)) m.session_difficulty = 1.0;
                take_work(m, replies, 1, m.worker && m.window == 0, false, job_difficulty);
                break;
            }
            case 6:
            case 7:
            case 8: {  // a share built from a sent job
                --next_id;
                const std::uint8_t how = in.byte();
                const ModelJob* job = m.sent.empty() ? nullptr : &m.sent[in.byte() % m.sent.size()];
                std::vector<std::optional<std::string>> p;
                p.push_back(how & 0x80 ? std::optional<std::string>() : std::string("rig"));
                if (!job || (how & 3) == 3)
                    p.push_back(how & 4 ? std::optional<std::string>() : std::optional<std::string>(odd_text(in)));
                else
                    p.push_back(job->id);
                std::string en2 = hex8(in.u32());
                if (how & 8) std::transform(en2.begin(), en2.end(), en2.begin(), [](char c) { return std::toupper(c); });
                if ((how & 0x30) == 0x30) en2 = odd_text(in);
                p.push_back(en2);
                const std::uint32_t ntime = job ? job->ntime : START_TIME;
                p.push_back((how & 0x40) && (in.byte() & 1) ? odd_text(in) : spell_u32(in, ntime + (in.byte() % 8 == 7)));
                const std::uint8_t nonce_how = in.byte();
                p.push_back(nonce_how < 16 ? odd_text(in) : spell_u32(in, in.u32()));
                const std::uint8_t roll = in.byte();
                if (roll < 128) {
                    const std::uint32_t bits = in.u32() & (roll & 1 ? m.mask : 0xffffffffu);
                    p.push_back(roll & 2 ? spell_u32(in, bits) : hex8(bits));
                } else if (roll < 160) {
                    p.push_back(std::nullopt);  // a number: no rolled bits
                } else if (roll < 176) {
                    p.push_back(odd_text(in));
                }
                if (roll >= 176 && roll < 180) p.resize(in.byte() % p.size());
                last_share = p;
                have_last = true;
                co_await submit(p);
                break;
            }
            case 9: {  // the last share again
                --next_id;
                if (have_last) co_await submit(last_share);
                break;
            }
            default: {  // a line of any text
                const auto line = in.take(in.byte());
                auto request = sp::decode_line(line);
                if (!request || !*request) break;
                const auto root = (*request)->root();
                // Requests the model does not follow are left to the line target.
                std::string_view method;
                if (root.kind() == ozra::json::Kind::Object)
                    if (const auto named = root.find("method")) method = named->as_string().value_or("");
                const bool extranonce = method == "mining.extranonce.subscribe";
                if (method.starts_with("mining.") && !extranonce) break;
                const auto replies = co_await session.handle_message(root);
                expect(replies.size() == 1);
                expect(replies[0].find(extranonce ? "\"error\":null" : "[20,\"Unsupported method\",null]") !=
                       std::string::npos);
                if (extranonce) expect(replies[0].ends_with(",\"result\":true}"));
                break;
            }
        }
        expect(session.rejected_in_a_row() == m.rejected_in_a_row);
    }
    const auto view = pool.view();
    expect(view.miners.size() == 1);
    expect(view.miners[0].accepted == m.accepted && view.miners[0].rejected == m.rejected &&
           view.miners[0].stale == m.stale);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool selected = ozra::consensus::select_network(ozra::consensus::Network::Testnet).has_value();
    (void)selected;
    // The session's tasks run on this thread, and run() returns once every
    // one has ended, the one in which the session's destructor gives its
    // address back to the board included: nothing is left to free after the
    // input (with the tasks on a runtime thread, most inputs were taken for
    // possible leaks).
    asio::io_context& io = ozra::fuzz::fuzz_loop();
    std::exception_ptr failure;
    asio::co_spawn(asio::make_strand(io), run(data, size), [&failure](std::exception_ptr error) { failure = error; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return 0;
}
