/*
 * Answers a miner's Stratum requests and keeps the state of its connection. handle_message picks
 * the method: authorize needs an earlier subscribe and ties the session to an address on the
 * board, and submit needs the worker that authorize sets. Work goes out through new_work, which
 * remembers it in sent_jobs_; submit looks the share's job up there, rebuilds the hash and hands a
 * block to the node when the hash meets the target. Accepted shares also drive retarget, which
 * sets the difficulty for later jobs. The methods return lines and leave the socket to the serving
 * loop.
 */
#include "app/stratum_pool/session.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <variant>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/pool_policy/pool_policy.hpp"
#include "app/runtime/blocking.hpp"
#include "app/runtime/task.hpp"
#include "app/stratum_pool/stratum_lines.hpp"
#include "base/hex.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::stratum_pool {

namespace asio = boost::asio;
using json::ValueRef;
using pool_policy::hex8;
using pool_policy::hex_u64;

namespace {

// Three of these share code 20, so only the message tells a miner which of those checks failed.
constexpr Rejection MALFORMED{20, "Malformed share"};
constexpr Rejection UNAUTHORIZED{24, "Unauthorized worker"};
constexpr Rejection STALE{21, "Job not found (stale)"};
constexpr Rejection DUPLICATE{22, "Duplicate share"};
constexpr Rejection LOW_DIFFICULTY{23, "Low difficulty share"};
constexpr Rejection VERSION_BITS{20, "Version bits outside the negotiated mask"};
constexpr Rejection NTIME_CHANGED{20, "ntime must stay as sent"};

// Bits 13 to 28, the widest set a miner can be granted. configure cuts a requested mask down to
// it, and submit checks shares against what was granted.
constexpr std::uint32_t VERSION_ROLLING_MASK = 0x1fffe000;
constexpr const char* BAD_USER_NAME =
    "Use your ozra address (64 hex characters) as user name, optionally followed by .worker";

std::optional<std::string_view> text_at(const std::vector<ValueRef>& params, std::size_t index) {
    if (index >= params.size()) return std::nullopt;
    return params[index].as_string();
}

// A missing parameter, one that is not a string and one that does not parse all come back as
// nullopt, so submit needs a single test for them.
std::optional<std::uint32_t> hex_u32_at(const std::vector<ValueRef>& params, std::size_t index) {
    const auto text = text_at(params, index);
    if (!text) return std::nullopt;
    return pool_policy::parse_hex_u32(*text);
}

// The JSON node keeps a number as raw 64 bits, so the kind decides how they are read back.
// Infinities and NaN are refused, which keeps them out of difficulty_.
std::optional<double> finite_number(const ValueRef& value) {
    const auto& node = value.node();
    double v = 0;
    switch (node.kind) {
        case json::Kind::Unsigned: v = static_cast<double>(node.bits); break;
        case json::Kind::Signed: v = static_cast<double>(std::bit_cast<std::int64_t>(node.bits)); break;
        case json::Kind::Float: v = std::bit_cast<double>(node.bits); break;
        default: return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

// The fields are packed into 8 + 4 + 4 + 4 = 20 bytes instead of hashing the struct's memory,
// whose padding bytes could differ between equal shares. A field added to ShareKey's equality
// should be added here too, or shares differing only in it collide.
std::size_t ShareKeyHash::operator()(const ShareKey& share) const {
    std::uint8_t bytes[20];
    std::memcpy(bytes, &share.extranonce, 8);
    std::memcpy(bytes + 8, &share.nonce, 4);
    std::memcpy(bytes + 12, &share.block_version, 4);
    std::memcpy(bytes + 16, &share.ntime, 4);
    return static_cast<std::size_t>(siphash13(key, ByteView(bytes, sizeof bytes)));
}

// board_ is declared before id_ and extranonce1_ in the class, so it is already set when they are
// drawn from it. The ceiling stays infinite until new_work has seen a job.
Session::Session(PoolHandle pool, std::shared_ptr<WorkBoard> board, RemoteAddress remote,
                 std::shared_ptr<ConnectionSlots> slots)
    : pool_(std::move(pool)),
      board_(std::move(board)),
      remote_(std::move(remote)),
      slots_(std::move(slots)),
      window_start_(Clock::now()),
      seen_shares_(0, ShareKeyHash{random_sip_key()}),
      id_(board_->next_session_id()),
      ceiling_(std::numeric_limits<double>::infinity()),
      extranonce1_(board_->next_extranonce1()) {}

// A destructor cannot co_await, so the board's unsubscribe runs as a task of its own. The task
// gets the board and the address as by-value parameters, which live in its coroutine frame after
// this object is gone.
Session::~Session() {
    if (slots_) slots_->release(remote_.ip);
    pool_.remove_miner(id_);
    if (!subscription_ || !executor_) return;
    // Gone with the runtime at process shutdown: then nothing is counted any more.
    const auto& context = asio::query(*executor_, asio::execution::context);
    // The cast relies on the session's executor belonging to an io_context. With another kind of
    // execution context it would be undefined behaviour.
    if (static_cast<const asio::io_context&>(context).stopped()) return;
    runtime::spawn(*executor_, [](std::shared_ptr<WorkBoard> board, Hash32 address) -> asio::awaitable<void> {
        co_await board->unsubscribe(address);
    }(board_, *subscription_));
}

void Session::set_clock(std::function<Clock::time_point()> clock) {
    clock_ = std::move(clock);
    // Restarted here so that retarget does not subtract a time of the old clock from one of the
    // new.
    window_start_ = clock_();
}

void Session::insert_miner_row() {
    MinerStats row;
    row.remote = remote_;
    row.connected_at = unix_seconds();
    row.connected_instant = Clock::now();
    row.difficulty = difficulty_;
    pool_.put_miner(id_, std::move(row));
}

asio::awaitable<std::vector<std::string>> Session::handle_message(const ValueRef& request) {
    // serve has set this already; a caller that drives handle_message directly gets it set here,
    // and the destructor needs it to spawn the unsubscribe.
    if (!executor_) executor_ = co_await asio::this_coro::executor;
    std::optional<ValueRef> id;
    std::string_view method;
    std::vector<ValueRef> params;
    // A request that is not an object leaves the method empty and ends in the "Unsupported method"
    // reply with no id.
    if (request.kind() == json::Kind::Object) {
        id = request.find("id");
        if (const auto m = request.find("method")) method = m->as_string().value_or("");
        if (const auto p = request.find("params")) params = p->elements();
    }
    std::vector<std::string> out;
    if (method == "mining.subscribe") {
        subscribed_ = true;
        if (const auto agent = text_at(params, 0)) {
            std::string cleaned = pool_policy::printable_prefix(*agent);
            pool_.update_miner(id_, [&](MinerStats& row) { row.user_agent = std::move(cleaned); });
        }
        const std::string sid = hex_u64(id_);
        // The result has three parts: the two notification names, each paired with the session id,
        // then extranonce1, then 4, the number of extranonce2 bytes that submit insists on.
        out.push_back(reply(id, [&](json::Writer& w) {
            w.begin_array();
            w.begin_array();
            for (const char* name : {"mining.set_difficulty", "mining.notify"}) {
                w.begin_array();
                w.string(name);
                w.string(sid);
                w.end_array();
            }
            w.end_array();
            w.string(hex8(extranonce1_));
            w.unsigned_integer(4);
            w.end_array();
        }));
    } else if (method == "mining.authorize") {
        out = co_await authorize(id, params);
    } else if (method == "mining.configure") {
        out.push_back(configure(id, params));
    } else if (method == "mining.submit") {
        out = co_await submit(id, params);
    } else if (method == "mining.suggest_difficulty") {
        out = co_await suggest(id, params);
    } else if (method == "mining.extranonce.subscribe") {
        out.push_back(reply_true(id));
    } else {
        out.push_back(error_reply(id, 20, "Unsupported method"));
    }
    co_return out;
}

// May be called again on a live session. The same address keeps its one subscription on the board;
// another address is subscribed first and the old one given up afterwards, so a refusal leaves the
// old worker and subscription in place.
asio::awaitable<std::vector<std::string>> Session::authorize(const std::optional<ValueRef>& id,
                                                             const std::vector<ValueRef>& params) {
    if (!subscribed_) co_return std::vector<std::string>{error_reply(id, 25, "Not subscribed")};
    const auto user = text_at(params, 0);
    auto parsed = user ? pool_policy::parse_worker(*user) : std::nullopt;
    if (!parsed) co_return std::vector<std::string>{error_reply(id, 24, BAD_USER_NAME)};
    if (subscription_ != parsed->address) {
        const bool accepted = co_await board_->subscribe(parsed->address);
        if (!accepted)
            co_return std::vector<std::string>{error_reply(id, 24, "The pool serves too many addresses")};
        // Stored before the next wait, so that if the session ends there the destructor gives back
        // the new address.
        const std::optional<Hash32> previous = std::exchange(subscription_, parsed->address);
        if (previous) co_await board_->unsubscribe(*previous);
    }
    worker_ = Worker{parsed->address, parsed->name};
    pool_.update_miner(id_, [&](MinerStats& row) {
        row.worker = parsed->name;
        row.address = parsed->address;
    });
    std::vector<std::string> out{reply_true(id)};
    // Clean work empties sent_jobs_, so shares on jobs sent before this authorize are answered as
    // stale.
    std::vector<std::string> work = co_await new_work(true);
    for (std::string& line : work) out.push_back(std::move(line));
    co_return out;
}

// Answers each named extension: version-rolling with true and the granted mask, others with false.
// Parameters of another shape give an empty object. The map holds one entry per name, so a
// repeated name does not produce a repeated key.
std::string Session::configure(const std::optional<ValueRef>& id, const std::vector<ValueRef>& params) {
    std::map<std::string, std::variant<bool, std::string>> result;
    if (!params.empty() && params[0].kind() == json::Kind::Array) {
        std::uint32_t granted = VERSION_ROLLING_MASK;
        if (params.size() > 1 && params[1].kind() == json::Kind::Object) {
            std::optional<ValueRef> asked;
            for (const auto& [key, member] : params[1].members())
                if (key == "version-rolling.mask") asked = member;
            if (asked) {
                // A request for ffff0000 is granted 1fff0000. Without a mask, or with one that
                // does not parse, the full rolling mask is granted.
                if (const auto text = asked->as_string())
                    if (const auto mask = pool_policy::parse_hex_u32(*text)) granted = *mask & VERSION_ROLLING_MASK;
            }
        }
        for (const ValueRef& name : params[0].elements()) {
            const auto text = name.as_string();
            if (!text) continue;
            if (*text == "version-rolling") {
                result.insert_or_assign("version-rolling", true);
                result.insert_or_assign("version-rolling.mask", hex8(granted));
                // Until this is set the mask is 0, and submit refuses a share with any version bit
                // set in its sixth parameter.
                version_mask_ = granted;
            } else {
                result.insert_or_assign(std::string(*text), false);
            }
        }
    }
    return reply(id, [&](json::Writer& w) {
        w.begin_object();
        for (const auto& [name, value] : result) {
            w.key(name);
            if (const bool* flag = std::get_if<bool>(&value))
                w.boolean(*flag);
            else
                w.string(std::get<std::string>(value));
        }
        w.end_object();
    });
}

// Takes the suggestion as the new difficulty_, at least 1, and replies true even when the value is
// no usable number. It is also the starting point of the next retarget step.
asio::awaitable<std::vector<std::string>> Session::suggest(const std::optional<ValueRef>& id,
                                                           const std::vector<ValueRef>& params) {
    if (!params.empty()) {
        if (const auto v = finite_number(params[0])) difficulty_ = *v < 1.0 ? 1.0 : *v;
    }
    std::vector<std::string> out{reply_true(id)};
    // Fresh work goes out at once only while no share has been counted in the current window.
    // Otherwise the suggestion takes effect with the next job sent.
    if (worker_ && window_shares_ == 0) {
        std::vector<std::string> work = co_await new_work(false);
        for (std::string& line : work) out.push_back(std::move(line));
    }
    co_return out;
}

asio::awaitable<std::vector<std::string>> Session::new_work(bool clean, bool update) {
    std::vector<std::string> out;
    if (!subscription_) co_return out;
    const SharedJob job = co_await board_->job(*subscription_);
    if (!job) co_return out;
    if (update && !sent_jobs_.empty() && sent_jobs_.back().second.job == job) co_return out;
    const Hash32 parent = job->block.header.parent.value_or(Hash32{});
    // Looking at the oldest entry is enough: the queue is emptied whenever the parent changes, so
    // its entries all share one parent.
    const bool other_parent =
        !sent_jobs_.empty() && sent_jobs_.front().second.job->block.header.parent.value_or(Hash32{}) != parent;
    if (clean || other_parent) {
        sent_jobs_.clear();
        seen_shares_.clear();
    }
    // The job's own difficulty caps the announced one, and the cap wins even over the floor of 1.
    // With difficulty_ at 1024 and a job of 300, 300 is announced while difficulty_ stays 1024.
    ceiling_ = job->difficulty;
    double announce = std::max(difficulty_, 1.0);
    if (announce > ceiling_) announce = ceiling_;
    // Sent only on a change, and ahead of the notify, because in Stratum a new difficulty applies
    // to the jobs that follow it.
    if (!announced_difficulty_ || *announced_difficulty_ != announce) {
        announced_difficulty_ = announce;
        pool_.update_miner(id_, [&](MinerStats& row) { row.difficulty = announce; });
        out.push_back(notification("mining.set_difficulty", [&](json::Writer& w) { w.floating(announce); }));
    }
    // Counted per session and per send, so the same board job sent twice has two ids. submit
    // compares the id as text, so a miner must return it exactly as written here.
    ++job_counter_;
    std::string job_id = hex_u64(job_counter_);
    out.push_back(notification("mining.notify", [&](json::Writer& w) {
        w.string(job_id);
        w.string(job->prevhash);
        w.string(job->coinb1);
        w.string(job->coinb2);
        w.begin_array();
        w.end_array();
        w.string(hex8(job->block.header.block_version));
        w.string(hex8(job->nbits));
        w.string(hex8(job->ntime));
        w.boolean(clean);
    }));
    // The announced difficulty is kept with the job because submit needs it after later changes. A
    // job pushed out by the length limit turns its remaining shares stale.
    sent_jobs_.emplace_back(std::move(job_id), SentJob{job, announce});
    while (sent_jobs_.size() > board_->settings().max_sent_jobs) sent_jobs_.pop_front();
    co_return out;
}

// Lengthens the run of rejections on which the serving loop ends the connection; only an accepted
// share resets it. Unauthorized and malformed shares count here but not in the miner's row.
std::string Session::reject(const std::optional<ValueRef>& id, const Rejection& rejection) {
    ++rejected_in_a_row_;
    return error_reply(id, rejection.code, rejection.message);
}

void Session::count_stale() {
    pool_.update_miner(id_, [](MinerStats& row) { ++row.stale; });
}

void Session::count_rejected() {
    pool_.update_miner(id_, [](MinerStats& row) { ++row.rejected; });
}

// best_share records the difficulty the share reached, while recent_shares records the difficulty
// asked of it. Entries are appended in time order, so trimming by number and then by age can work
// from the front.
void Session::count_accepted(double share, double required) {
    const Clock::time_point now = clock_();
    const std::uint64_t unix_now = unix_seconds();
    pool_.update_miner(id_, [&](MinerStats& row) {
        ++row.accepted;
        row.best_share = std::max(row.best_share, share);
        row.last_share_at = unix_now;
        row.recent_shares.emplace_back(now, required);
        while (row.recent_shares.size() > RECENT_SHARES_KEPT) row.recent_shares.pop_front();
        while (!row.recent_shares.empty() && now - row.recent_shares.front().first > RECENT_SHARES_WINDOW)
            row.recent_shares.pop_front();
    });
}

// The checks run from cheap to costly: worker, format, known job, chain tip, version bits, ntime,
// and only then the hash and the duplicate test. The first parameter, the user name, is not read;
// the worker set by authorize counts.
asio::awaitable<std::vector<std::string>> Session::submit(const std::optional<ValueRef>& id,
                                                          const std::vector<ValueRef>& params) {
    std::vector<std::string> out;
    if (!worker_) {
        out.push_back(reject(id, UNAUTHORIZED));
        co_return out;
    }
    const auto job_id = text_at(params, 1);
    const auto extranonce2_text = text_at(params, 2);
    const auto extranonce2 = extranonce2_text ? from_hex(*extranonce2_text) : std::nullopt;
    const auto ntime = hex_u32_at(params, 3);
    const auto nonce = hex_u32_at(params, 4);
    std::uint32_t rolled = 0;
    bool rolled_ok = true;
    // The version bits are optional: left out, they count as 0, but a string that does not parse
    // makes the share malformed.
    if (const auto text = text_at(params, 5)) {
        const auto bits = pool_policy::parse_hex_u32(*text);
        rolled_ok = bits.has_value();
        rolled = bits.value_or(0);
    }
    if (!job_id || !extranonce2 || extranonce2->size() != 4 || !ntime || !nonce || !rolled_ok) {
        out.push_back(reject(id, MALFORMED));
        co_return out;
    }
    const auto sent = std::find_if(sent_jobs_.begin(), sent_jobs_.end(),
                                   [&](const auto& entry) { return entry.first == *job_id; });
    if (sent == sent_jobs_.end()) {
        count_stale();
        out.push_back(reject(id, STALE));
        co_return out;
    }
    const SentJob& sent_job = sent->second;
    const Job& job = *sent_job.job;
    // The lower of the two applies, so a change never hurts work already handed out. For a job
    // sent at 1024, an announced 4096 still asks 1024, and an announced 512 asks 512.
    const double required = std::min(announced_difficulty_.value_or(sent_job.difficulty), sent_job.difficulty);
    // A job can still be queued although the chain has moved on, since the loop handles one
    // request or work update at a time. The tip is therefore asked for again on each share.
    const std::optional<Hash32> tip = co_await board_->current_tip();
    if (!tip || *tip != job.block.header.parent.value_or(Hash32{})) {
        count_stale();
        out.push_back(reject(id, STALE));
        co_return out;
    }
    if ((rolled & ~version_mask_) != 0) {
        count_rejected();
        out.push_back(reject(id, VERSION_BITS));
        co_return out;
    }
    if (*ntime != job.ntime) {
        count_rejected();
        out.push_back(reject(id, NTIME_CHANGED));
        co_return out;
    }
    // extranonce1 fills the high 32 bits and extranonce2 the low 32, first byte highest: 00000005
    // and 0000002a give 0x000000050000002a. Each part is widened before its shift, as shifting a
    // 32-bit value by 32 is undefined.
    const std::uint64_t extranonce = (std::uint64_t{extranonce1_} << 32) |
                                     (std::uint64_t{(*extranonce2)[0]} << 24) | (std::uint64_t{(*extranonce2)[1]} << 16) |
                                     (std::uint64_t{(*extranonce2)[2]} << 8) | std::uint64_t{(*extranonce2)[3]};
    // The miner's bits replace the job's inside the mask and leave the rest alone. Version
    // 0x20000000 with mask 0x1fffe000 and rolled 0x00002000 gives 0x20002000.
    const std::uint32_t version = (job.block.header.block_version & ~version_mask_) | rolled;
    const Hash32 hash = job.share_hash(extranonce, version, *nonce);
    const double share = pool_policy::difficulty_of(hash);
    if (share < required * pool_policy::SHARE_TOLERANCE) {
        count_rejected();
        out.push_back(reject(id, LOW_DIFFICULTY));
        co_return out;
    }
    // Comes after the difficulty test, so shares that are too easy take no room in the set. insert
    // reports false when the key is already there.
    if (!seen_shares_.insert(ShareKey{extranonce, *nonce, version, *ntime}).second) {
        count_rejected();
        out.push_back(reject(id, DUPLICATE));
        co_return out;
    }
    // Counted before the block goes to the node, so the share stays accepted whatever becomes of
    // the block.
    count_accepted(share, required);
    // Hashes and targets compare as big-endian numbers, as byte arrays do.
    if (hash <= job.block.header.target) {
        const SharedJob keep = sent_job.job;  // the queue may change while the block is submitted
        co_await submit_block(keep->block_with(extranonce, version, *nonce), hash);
    }
    // The reply to the share goes first and the new work after it; new_work then announces the new
    // difficulty within the job's cap.
    const bool changed = retarget();
    rejected_in_a_row_ = 0;
    out.push_back(reply_true(id));
    if (changed) {
        std::vector<std::string> work = co_await new_work(false);
        for (std::string& line : work) out.push_back(std::move(line));
    }
    co_return out;
}

// Needs worker_ to be set, which submit checks first. The result is printed and recorded in all
// three cases: the error text on failure, "accepted" for true and "orphaned" for false.
asio::awaitable<void> Session::submit_block(consensus::HeartbeatBlock block, const Hash32& hash) {
    // Read now because the block is moved into the blocking job below.
    const std::uint64_t height = block.header.height;
    const std::uint64_t now = unix_seconds();
    // The chain store writes on the blocking pool; the job owns the node's
    // guard and lets it go itself, so an abort of this task cannot release the
    // node while the submission still runs.
    auto guard = co_await board_->node()->lock();
    auto job = [guard = std::move(guard), block = std::move(block), now]() mutable {
        auto outcome = guard->submit_block(std::move(block), now);
        guard.unlock();
        return outcome;
    };
    const Outcome<bool> submitted = co_await runtime::run_blocking(std::move(job));
    std::string result;
    if (!submitted) {
        result = submitted.error().chain();
    } else if (*submitted) {
        result = "accepted";
    } else {
        result = "orphaned";
    }
    const std::string& worker = worker_->name;
    print_line("mining pool: " + (worker.empty() ? std::string("a miner") : worker) + " found Heartbeat " +
               std::to_string(height) + " " + hex(hash) + ": " + result);
    pool_.record_block(FoundBlockView{height, hex(hash), worker, hex(worker_->address), unix_seconds(), result});
}

// Runs once per accepted share. While vardiff_step gives no value the window stays open and keeps
// collecting shares. When it gives one, a new window starts even if the difficulty is the same,
// but only a real change returns true and makes submit send work.
bool Session::retarget() {
    ++window_shares_;
    const Clock::time_point now = clock_();
    // A clock that has not moved past the window's start counts as 0 seconds, so the step is not
    // handed a negative time.
    const double elapsed = now > window_start_ ? std::chrono::duration<double>(now - window_start_).count() : 0.0;
    const auto next = pool_policy::vardiff_step(difficulty_, ceiling_, window_shares_, elapsed);
    if (!next) return false;
    window_start_ = now;
    window_shares_ = 0;
    const bool changed = *next != difficulty_;
    difficulty_ = *next;
    return changed;
}

}  // namespace ozra::app::stratum_pool
