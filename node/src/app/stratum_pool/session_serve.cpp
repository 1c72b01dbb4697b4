// The connection loop of a session: one read kept outstanding across turns,
// so that a read which completes while the loop is woken by new work or by
// its deadline keeps its bytes; lines framed and answered in order; every
// write within its deadline.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "app/runtime/watch.hpp"
#include "app/stratum_pool/session.hpp"
#include "app/stratum_pool/stratum_lines.hpp"
#include "base/line_writer.hpp"

namespace ozra::app::stratum_pool {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

Error io_error(const error_code& ec, std::string context) {
    return Error(ec.message(), ErrorCode{ErrorCode::Domain::os, ec.value()}).context(std::move(context));
}

bool has_io_error(const Error& error) { return error.code().domain == ErrorCode::Domain::os; }

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// The read side: the buffer and the result of the one outstanding read live
// here, owned also by the read's handler, so neither the loop nor an abort
// can pull them away from a read in flight.
struct ReadSide {
    explicit ReadSide(std::size_t size) : buffer(size) {}
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool in_flight = false;
    bool done = false;
    error_code ec;
    std::size_t got = 0;
    runtime::WatchSender<std::uint64_t> signal{0};
    std::uint64_t completions = 0;
};

void start_read(tcp::socket& socket, const std::shared_ptr<ReadSide>& side, const asio::any_io_executor& strand) {
    side->in_flight = true;
    socket.async_read_some(asio::buffer(side->buffer),
                           asio::bind_executor(strand, [side](const error_code& ec, std::size_t n) {
                               side->in_flight = false;
                               side->done = true;
                               side->ec = ec;
                               side->got = n;
                               side->signal.send(++side->completions);
                           }));
}

// One message within the write deadline. A write to a peer that stopped
// reading does not give way to a cancellation of its own, and cancelling the
// socket's operations can fall between two partial writes; so the deadline
// closes the socket, which fails the write at once wherever it stands. The
// session ends on it anyway.
asio::awaitable<Status> send(tcp::socket& socket, std::string line, std::chrono::milliseconds limit) {
    line += '\n';
    struct Deadline {
        bool writing = true;
        bool passed = false;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<Deadline>();
    asio::steady_timer timer(executor, limit);
    timer.async_wait(asio::bind_executor(executor, [deadline, &socket](const error_code& ec) {
        // Runs on the session's strand: `writing` still set means the write
        // below is pending, so the socket is alive.
        if (ec || !deadline->writing) return;
        deadline->passed = true;
        error_code ignored;
        socket.close(ignored);
    }));
    const auto [ec, written] =
        co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    deadline->writing = false;
    timer.cancel();
    if (deadline->passed) co_return Unexpected{Error("deadline has elapsed").context("Stratum write timed out")};
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return Unexpected{io_error(ec, "writing Stratum message")};
    co_return Status{};
}

asio::awaitable<Status> send_all(tcp::socket& socket, std::vector<std::string> lines, std::chrono::milliseconds limit) {
    for (std::string& line : lines) {
        Status sent = co_await send(socket, std::move(line), limit);
        if (!sent) co_return sent;
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> serve_lines(Session& session, tcp::socket& socket) {
    const auto executor = co_await asio::this_coro::executor;
    const PoolSettings& settings = session.board_->settings();
    auto side = std::make_shared<ReadSide>(settings.read_buffer_bytes);
    auto read_signal = side->signal.subscribe();
    auto updates = session.board_->updates();
    std::uint64_t seen_sequence = updates.current().sequence;
    LineFramer framer(settings.max_line_bytes);
    const Clock::time_point start = Clock::now();
    Clock::time_point last_line = start;

    for (;;) {
        // Lines already in the buffer come first.
        if (side->begin < side->end) {
            std::size_t taken = 0;
            const auto step = framer.take(std::string_view(side->buffer.data() + side->begin, side->end - side->begin),
                                          taken);
            side->begin += taken;
            if (step == LineFramer::Step::too_long)
                co_return fail("Stratum line exceeds " + std::to_string(settings.max_line_bytes) + " bytes");
            if (step == LineFramer::Step::need_more) continue;
            last_line = Clock::now();
            const std::string line = framer.take_line();
            auto request = decode_line(line);
            if (!request) co_return Unexpected{std::move(request).error()};
            if (!*request) continue;
            const json::Value& value = **request;
            std::vector<std::string> replies = co_await session.handle_message(value.root());
            Status sent = co_await send_all(socket, std::move(replies), settings.write_deadline);
            if (!sent) co_return sent;
            if (session.rejected_in_a_row_ >= settings.max_rejections_in_a_row)
                co_return fail(std::to_string(settings.max_rejections_in_a_row) + " rejected shares in a row");
            continue;
        }
        if (side->done) {
            side->done = false;
            if (side->ec == asio::error::eof) co_return Status{};
            if (side->ec == asio::error::operation_aborted) throw_aborted();
            if (side->ec) co_return Unexpected{io_error(side->ec, "reading Stratum line")};
            side->begin = 0;
            side->end = side->got;
            continue;
        }
        const WorkUpdate update = updates.current();
        if (update.sequence != seen_sequence) {
            seen_sequence = update.sequence;
            if (!session.worker_) continue;
            std::vector<std::string> work = co_await session.new_work(update.clean, true);
            Status sent = co_await send_all(socket, std::move(work), settings.write_deadline);
            if (!sent) co_return sent;
            continue;
        }
        if (updates.closed()) co_return Status{};
        const Clock::time_point deadline =
            session.worker_ ? last_line + settings.idle_deadline : start + settings.authorize_deadline;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) co_return fail("no Stratum messages in time");
        if (!side->in_flight) start_read(socket, side, executor);
        asio::steady_timer timer(executor, deadline - now);
        co_await (read_signal.changed() || updates.changed() || timer.async_wait(asio::use_awaitable));
    }
}

asio::awaitable<void> Session::serve(std::unique_ptr<Session> session, tcp::socket socket) {
    session->executor_ = co_await asio::this_coro::executor;
    session->insert_miner_row();
    std::string failure;
    bool thrown = false;
    try {
        const Status ended = co_await serve_lines(*session, socket);
        if (!ended && !has_io_error(ended.error())) failure = ended.error().chain();
    } catch (const std::exception& e) {
        // A fault of this session ends this session only.
        thrown = true;
        failure = e.what();
    }
    // An abort of the task is no fault of the miner: nothing is printed.
    if (thrown && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        failure.clear();
    if (!failure.empty()) print_error_line("mining pool: " + session->remote_.text() + " disconnected: " + failure);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace ozra::app::stratum_pool
