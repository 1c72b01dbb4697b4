#pragma once
// One connected Stratum miner. `run_pool` creates the session when it admits
// a connection and runs `Session::serve` as a task of its own; the task lives
// as long as the connection. Methods of the protocol are answered by
// `handle_message`, which returns the lines to write for one request.
//
// Whatever ends the session (end of stream, a framing or decoding error, a
// deadline, an abort of its task, an exception), destroying it gives its
// connection slot back, removes its miner row and, on a running runtime,
// counts its payout address one session less on the board.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/siphash.hpp"
#include "app/stratum_pool/connection_slots.hpp"
#include "app/stratum_pool/pool_handle.hpp"
#include "app/stratum_pool/work_board.hpp"
#include "json/value.hpp"

namespace ozra::app::stratum_pool {

struct SentJob {
    SharedJob job;
    double difficulty = 0;  // the share difficulty announced with it
};

// What makes two shares the same.
struct ShareKey {
    std::uint64_t extranonce = 0;
    std::uint32_t nonce = 0;
    std::uint32_t block_version = 0;
    std::uint32_t ntime = 0;
    friend bool operator==(const ShareKey&, const ShareKey&) = default;
};

// SipHash under a key drawn per session, so a miner cannot aim its shares
// at one bucket.
struct ShareKeyHash {
    SipKey key{};
    std::size_t operator()(const ShareKey& share) const;
};

struct Rejection {
    std::int64_t code;
    const char* message;
};

class Session {
public:
    Session(PoolHandle pool, std::shared_ptr<WorkBoard> board, RemoteAddress remote,
            std::shared_ptr<ConnectionSlots> slots);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves the connection until it ends; never fails (an abort of the task
    // ends it at its next wait).
    static boost::asio::awaitable<void> serve(std::unique_ptr<Session> session, boost::asio::ip::tcp::socket socket);

    // The lines to write for one request, the reply first. Never fails.
    boost::asio::awaitable<std::vector<std::string>> handle_message(const json::ValueRef& request);
    // set_difficulty (when the announced difficulty changes) and notify for
    // the newest job of the session's address; nothing without one.
    // `update`: asked for by a work update of the board, which names no
    // work of its own: when the board's job is the one this session sent
    // last (authorize fetched it between the board's pass and its update),
    // nothing is sent, so the job is not sent again as clean work that drops
    // itself and turns the miner's shares on it stale.
    boost::asio::awaitable<std::vector<std::string>> new_work(bool clean, bool update = false);
    // The variable-difficulty step after an accepted share.
    bool retarget();

    std::uint64_t id() const { return id_; }
    std::uint32_t extranonce1() const { return extranonce1_; }
    double difficulty() const { return difficulty_; }
    std::uint32_t rejected_in_a_row() const { return rejected_in_a_row_; }
    bool authorized() const { return worker_.has_value(); }

    // Replaces the monotonic clock the session reads (tests move it by
    // hand) and starts the variable-difficulty window on it.
    void set_clock(std::function<Clock::time_point()> clock);

private:
    struct Worker {
        Hash32 address{};
        std::string name;
    };
    boost::asio::awaitable<std::vector<std::string>> authorize(const std::optional<json::ValueRef>& id,
                                                               const std::vector<json::ValueRef>& params);
    std::string configure(const std::optional<json::ValueRef>& id, const std::vector<json::ValueRef>& params);
    boost::asio::awaitable<std::vector<std::string>> suggest(const std::optional<json::ValueRef>& id,
                                                             const std::vector<json::ValueRef>& params);
    boost::asio::awaitable<std::vector<std::string>> submit(const std::optional<json::ValueRef>& id,
                                                            const std::vector<json::ValueRef>& params);
    boost::asio::awaitable<void> submit_block(consensus::HeartbeatBlock block, const Hash32& hash);
    std::string reject(const std::optional<json::ValueRef>& id, const Rejection& rejection);
    void count_stale();
    void count_rejected();
    void count_accepted(double share, double required);
    void insert_miner_row();

    friend boost::asio::awaitable<Status> serve_lines(Session& session, boost::asio::ip::tcp::socket& socket);

    PoolHandle pool_;
    std::shared_ptr<WorkBoard> board_;
    RemoteAddress remote_;
    std::shared_ptr<ConnectionSlots> slots_;
    std::optional<boost::asio::any_io_executor> executor_;
    std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };

    std::optional<double> announced_difficulty_;
    std::deque<std::pair<std::string, SentJob>> sent_jobs_;
    std::optional<Worker> worker_;
    Clock::time_point window_start_;
    std::unordered_set<ShareKey, ShareKeyHash> seen_shares_;
    std::uint64_t id_;
    double difficulty_ = 1024.0;
    double ceiling_;
    std::uint64_t job_counter_ = 0;
    std::uint32_t extranonce1_;
    std::uint32_t version_mask_ = 0;
    std::uint32_t window_shares_ = 0;
    std::uint32_t rejected_in_a_row_ = 0;
    bool subscribed_ = false;
    std::optional<Hash32> subscription_;
};

}  // namespace ozra::app::stratum_pool
