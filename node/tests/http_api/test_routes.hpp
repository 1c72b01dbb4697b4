/*
 * Fills an operator route table with coroutine handlers that answer in JSON, and supplies the
 * means to hold one of them in mid-request. Handlers that need a body, a path parameter or a query
 * value parse it first and, when that fails, return the parser's error as the answer. Bodies are
 * parsed into one small record type, which the JSON layer finds through an overloaded function.
 * The mempool handler can be tied to a gate shared with the test thread: it stores its
 * cancellation signal, reports that it has entered and blocks on a pool thread. The test waits for
 * the entry, may then read the signal, and opens the gate to let the answer go.
 */
#pragma once
// Small handlers on the operator table's own paths, so that the router, the
// layers and the framework answers are tried exactly where the real handlers
// will sit. Each answers with what it received.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/http_api/api_error.hpp"
#include "app/http_api/operator_routes.hpp"
#include "app/runtime/blocking.hpp"
#include "base/hex.hpp"
#include "json/json.hpp"
#include "support/raw_socket.hpp"

namespace ozra::test::http {

namespace http_api = app::http_api;
using http_api::Body;
using http_api::Request;
using http_api::Response;
using Answer = boost::asio::awaitable<Response>;

// Both routes with a JSON body parse into this type. A new member is read from JSON only once it
// is also listed in json_record.
struct PeerChangeRequest {
    std::string action;
    std::string address;
};
// The pointer is unnamed and not read: its type alone picks the overload. The record is a
// function-local static, built on the first call and valid until the program ends, so returning a
// reference is sound.
inline const json::Record<PeerChangeRequest>& json_record(const PeerChangeRequest*) {
    static const json::Record<PeerChangeRequest> record(
        "PeerChangeRequest", {json::field<&PeerChangeRequest::action>("action"),
                              json::field<&PeerChangeRequest::address>("address")});
    return record;
}

// A handler held until the test lets it go: the in-flight request of the
// drain tests. Waits on the blocking pool, never on a runtime thread.
class Gate {
public:
    // Nothing sets the flag back, so the gate stays open and a request that enters later passes
    // straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns false if no handler entered within SOCKET_BOUND. The wait tests the flag, so an
    // entry made before this call counts as well.
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, SOCKET_BOUND, [&] { return entered_; });
    }
    // The entry is announced before the wait begins, and the wait releases the mutex so that
    // open() can take it. The result of the wait is dropped: after SOCKET_BOUND the handler goes
    // on even if nobody opened the gate.
    void enter_and_wait() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, SOCKET_BOUND, [&] { return open_; });
    }
    // Has no lock of its own. The handler writes it before enter_and_wait takes the mutex, so a
    // test may read it only after wait_entered has returned true.
    http_api::Cancellation cancellation;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// The text must already be JSON; handlers build it by hand or with json::to_json.
inline Response text_answer(std::string body) { return http_api::json_response(std::move(body)); }

// The routes; `gate` may be null when no test holds a request.
inline void add_test_routes(http_api::OperatorRoutes& routes, Gate* gate = nullptr) {
    routes.management("/api/wallet", Body::json, [](Request request) -> Answer {
        auto body = request.json_body<PeerChangeRequest>();
        // This error converts to a Response by itself, whereas the one from unlocked_wallet
        // further down has to be asked for its response().
        if (!body) co_return std::move(body.error());
        co_return text_answer("{\"wallet\":\"" + body->action + "\"}");
    });
    routes.management("/api/peers", Body::json, [](Request request) -> Answer {
        auto body = request.json_body<PeerChangeRequest>();
        if (!body) co_return std::move(body.error());
        co_return text_answer("{\"action\":\"" + body->action + "\",\"address\":\"" + body->address + "\"}");
    });
    routes.management("/api/hash-mining/heartbeat", Body::none,
                      [](Request) -> Answer { co_return text_answer("{\"mined\":true}"); });
    routes.read("/api/status", [](Request request) -> Answer {
        co_return text_answer("{\"instance\":\"" + request.state.node_instance_id + "\"}");
    });
    routes.read("/api/peers", [](Request) -> Answer { co_return text_answer("[]"); });
    routes.read("/api/blocks/{block_hash}", [](Request request) -> Answer {
        // to_json adds the quotes and escapes the text: a block hash segment abc is answered as
        // "abc", quotes included.
        co_return text_answer(json::to_json(std::string(request.param("block_hash"))));
    });
    routes.read("/api/htlc/{transaction_id}/{output_index}", [](Request request) -> Answer {
        // The segment arrives as text and has to fit 32 bits; otherwise the parser's error is the
        // answer and the transaction id is not looked at.
        auto index = request.unsigned_param<std::uint32_t>("output_index");
        if (!index) co_return std::move(index.error());
        co_return text_answer("{\"transaction_id\":" + json::to_json(std::string(request.param("transaction_id"))) +
                              ",\"output_index\":" + std::to_string(*index) + "}");
    });
    routes.read("/api/wallet/utxos", [](Request request) -> Answer {
        auto query = request.query();
        // The values are checked one after another, so with several bad ones the first decides the
        // answer. Without either number in the query the answer starts {"offset":0,"limit":200.
        auto offset = query.number_or<std::uint64_t>("offset", 0);
        if (!offset) co_return std::move(offset.error());
        auto limit = query.number_or<std::uint64_t>("limit", 200);
        if (!limit) co_return std::move(limit.error());
        auto window = query.text("window");
        if (!window) co_return std::move(window.error());
        co_return text_answer("{\"offset\":" + std::to_string(*offset) + ",\"limit\":" + std::to_string(*limit) +
                              ",\"window\":" + json::to_json(*window) + "}");
    });
    routes.read("/api/mining-ticket-quote", [](Request request) -> Answer {
        // No fallback is given, unlike offset and limit above, so a missing duration ends in the
        // error branch.
        auto duration = request.query().required_number<std::uint64_t>("duration");
        if (!duration) co_return std::move(duration.error());
        co_return text_answer("{\"duration\":" + std::to_string(*duration) + "}");
    });
    routes.read("/api/wallet/activity", [](Request request) -> Answer {
        auto wallet = http_api::unlocked_wallet(request.state);
        if (!wallet) co_return wallet.error().response();
        // The star unwraps the result and the arrow then goes through the wallet handle it holds.
        co_return text_answer("{\"public_key\":\"" + hex((*wallet)->root_key().public_key()) + "\"}");
    });
    routes.read("/api/mempool", [gate](Request request) -> Answer {
        if (gate != nullptr) {
            // Stored before the gate is entered: the test is woken by the entry and may read the
            // signal at once.
            gate->cancellation = request.cancellation;
            auto wait = [gate] { gate->enter_and_wait(); };
            // The coroutine is suspended while a pool thread blocks in the gate. The gate is
            // captured as a plain pointer, so it must outlive the requests that use it.
            co_await app::runtime::run_blocking(std::move(wait));
        }
        co_return text_answer("{\"held\":true}");
    });
}

}  // namespace ozra::test::http
