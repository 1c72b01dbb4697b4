// The P2P line reader as a connection uses it, over several connections that
// share one small budget of unfinished lines: bytes arrive over socket pairs
// in pieces of any size (runs of filler make lines of hundreds of KiB from a
// short input), and each connection's rounds take what is there. Beyond "no
// crash" it checks against a model of each stream: every line handed out is
// the next bytes of the stream up to and including its LF (or the stream's
// end), nothing is held back when the reader says it has nothing, a line is
// refused with "P2P line exceeds limit" exactly when it is longer than the
// limit, and the budget holds no more than its limit, counts what the
// connections hold (those it chose to end until they give their bytes back),
// ends the connections that hold the most, each with "unfinished P2P lines
// exceed memory budget", and has a growth wait for room only while a chosen
// connection still holds bytes that are on their way back.
//
// Coverage: node/src/adapters/consensus_network/line_io.cpp node/src/adapters/consensus_network/line_buffer.cpp
// Coverage: node/src/adapters/consensus_network/line_budget.cpp

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/consensus_network/connection_rules.hpp"
#include "adapters/consensus_network/line_budget.hpp"
#include "adapters/consensus_network/line_buffer.hpp"
#include "adapters/consensus_network/line_io.hpp"
#include "fuzz_input.hpp"
#include "quarantine.hpp"

namespace {

namespace asio = boost::asio;
namespace net = ozra::adapters::consensus_network;
using Progress = net::LineReader::Progress;

[[noreturn]] void fault() { __builtin_trap(); }

asio::io_context& io() {
    static asio::io_context context;
    return context;
}

// The model's bytes of each connection slot, kept with their capacity for the
// whole run: a stream grows to megabytes, and growing it afresh in every
// input (new mappings under AddressSanitizer, copies, unmappings that stop
// every thread) was a large part of the target's time.
std::string& kept_stream(std::size_t slot) {
    static std::array<std::string, 4> streams;
    streams[slot].clear();
    return streams[slot];
}

struct Connection {
    explicit Connection(std::string& bytes) : stream(bytes) {}

    int writer = -1;
    asio::ip::tcp::socket socket{io()};
    std::unique_ptr<net::LineBudget::Share> share;
    std::optional<net::LineBuffer> line;
    std::optional<net::LineReader> reader;
    std::size_t limit = 0;
    // The model: every byte written, and where the unfinished line begins.
    std::string& stream;
    std::size_t line_start = 0;
    std::size_t scanned = 0;
    bool writer_closed = false;
    bool woken = false;
    bool over = false;
    bool waiting = false;

    ~Connection() {
        if (writer >= 0) ::close(writer);
    }
    // The model's next line from `line_start`: up to its LF, or all that was
    // written. The search goes on from where the last one stopped, so that a
    // line of megabytes is not scanned again on every read.
    std::string_view next_line() {
        scanned = std::max(scanned, line_start);
        const auto lf = stream.find('\n', scanned);
        if (lf == std::string::npos) {
            scanned = stream.size();
            return std::string_view(stream).substr(line_start);
        }
        scanned = lf;
        return std::string_view(stream).substr(line_start, lf + 1 - line_start);
    }
    void end() {
        over = true;
        reader.reset();
        line.reset();
        share.reset();
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

void write_bytes(Connection& c, std::string_view bytes) {
    if (c.writer_closed || bytes.empty()) return;
    const ssize_t n = ::send(c.writer, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) c.stream.append(bytes.substr(0, static_cast<std::size_t>(n)));
}

// 256 KiB of one letter, made once per run.
std::string_view filler_of(char letter) {
    static std::array<std::string, 26> made;
    std::string& text = made[static_cast<std::size_t>(letter - 'a')];
    if (text.empty()) text.assign(64 * 4096, letter);
    return text;
}

// Every connection of the input, for the judgement of a wait for room.
std::vector<std::unique_ptr<Connection>>& connections() {
    static std::vector<std::unique_ptr<Connection>> all;
    return all;
}

// One outcome of the reader, judged against the model.
void judge(Connection& c, const ozra::Outcome<std::optional<Progress>>& taken) {
    c.waiting = false;
    const std::string_view held = c.line->view();
    const std::string_view expected = c.next_line();
    if (!taken) {
        const std::string text = taken.error().to_string();
        if (text.find("P2P line exceeds limit") != std::string::npos) {
            if (expected.size() <= c.limit) fault();
        } else if (text.find("unfinished P2P lines exceed memory budget") != std::string::npos) {
            if (!c.share->ended()) fault();
        } else {
            fault();
        }
        c.end();
        return;
    }
    // What the line holds is always the start of the model's line.
    if (held.size() > expected.size() || held != expected.substr(0, held.size())) fault();
    if (!*taken) {
        // Nothing buffered and nothing in the socket: every byte written is in the line.
        if (c.line_start + held.size() != c.stream.size()) fault();
        return;
    }
    switch (**taken) {
        case Progress::complete_line:
            if (held.empty() || held != expected || held.size() > c.limit) fault();
            if (held.back() != '\n' && !(c.writer_closed && c.line_start + held.size() == c.stream.size())) fault();
            c.line_start += held.size();
            c.line->clear();
            break;
        case Progress::line_started:
            if (held.empty() || held.find('\n') != std::string_view::npos) fault();
            break;
        case Progress::closed:
            if (!held.empty() || !c.writer_closed || c.line_start != c.stream.size()) fault();
            c.end();
            break;
        case Progress::deadline:
            fault();  // take_available never waits
        case Progress::waiting_for_room: {
            // Room comes only from a connection chosen to end that still
            // holds its bytes until its task frees them.
            bool coming = false;
            for (const auto& other : connections())
                coming = coming || (other.get() != &c && other->share && other->share->ended() && other->share->held() > 0);
            if (!coming) fault();
            c.waiting = true;
            break;
        }
    }
}

// The waiting form with a deadline that has passed: what is there, or "deadline".
void read_part(Connection& c) {
    std::optional<ozra::Outcome<Progress>> result;
    asio::co_spawn(
        io(),
        [&]() -> asio::awaitable<void> {
            result = co_await c.reader->read_line_part(*c.line, c.limit, std::chrono::steady_clock::now());
        },
        asio::detached);
    io().restart();
    io().run();
    if (!result) fault();
    if (*result && **result == Progress::deadline) {
        if (c.line_start + c.line->size() != c.stream.size() || c.writer_closed) fault();
        return;
    }
    if (*result) {
        judge(c, std::optional<Progress>(**result));
    } else {
        judge(c, ozra::Unexpected<ozra::Error>{result->error()});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ozra::fuzz::FuzzInput in(data, size);
    static constexpr std::size_t BUDGETS[] = {128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024};
    auto budget = net::LineBudget::create(BUDGETS[in.byte() % 4]);
    const std::size_t count = 1 + in.byte() % 4;
    auto& connections = ::connections();
    connections.clear();
    for (std::size_t i = 0; i < count; ++i) {
        auto c = std::make_unique<Connection>(kept_stream(i));
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fault();
        c->socket.assign(asio::ip::tcp::v4(), fds[0]);
        c->writer = fds[1];
        const std::uint8_t kind = in.byte();
        // Before and after the peer's hello, or a small limit of the input's choosing.
        c->limit = kind % 3 == 2 ? 1 + in.byte() * 64u : net::line_limit(kind % 3 == 1);
        Connection* self = c.get();
        c->share = budget->open([self] {
            if (self->woken) fault();  // at most once
            self->woken = true;
        });
        c->line.emplace(c->share.get());
        c->reader.emplace(c->socket);
        connections.push_back(std::move(c));
    }

    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        Connection& c = *connections[(op >> 3) % count];
        if (c.over) continue;
        // The held bytes of every share before this step, to judge whom the budget ends.
        std::vector<std::size_t> before;
        std::vector<bool> ended_before;
        for (const auto& other : connections) {
            before.push_back(other->share ? other->share->held() : 0);
            ended_before.push_back(!other->share || other->share->ended());
        }
        switch ((op & 7) % 6) {
            case 0:
            case 1: write_bytes(c, in.take(in.byte())); break;
            case 2: {
                // Filler: up to 256 KiB, ending its line or not. Cut from
                // letters made once per run: making 256 KiB for each input
                // was a quarter of the target's time.
                const std::uint8_t form = in.byte();
                const std::size_t size = (1 + form % 64) * 4096;
                const std::string_view filler = filler_of(static_cast<char>('a' + form % 26)).substr(0, size);
                if (form & 0x80) {
                    write_bytes(c, filler.substr(0, size - 1));
                    write_bytes(c, "\n");
                } else {
                    write_bytes(c, filler);
                }
                break;
            }
            case 3:
                if (!c.writer_closed) ::shutdown(c.writer, SHUT_WR);
                c.writer_closed = true;
                break;
            case 4:
                // A connection's rounds: until the reader has nothing or the connection ends.
                for (int round = 0; round < 64 && !c.over; ++round) {
                    if (c.share->ended()) {
                        c.end();
                        break;
                    }
                    auto taken = c.reader->take_available(*c.line, c.limit);
                    const bool nothing = taken && !*taken;
                    judge(c, taken);
                    if (nothing || c.waiting) break;
                }
                break;
            case 5:
                if (c.share->ended()) {
                    c.end();
                    break;
                }
                read_part(c);
                break;
        }
        // The budget: within its limit, the sum of what the shares hold (the
        // ended ones' until they are gone), and those it ended held at least
        // as much as any connection it kept (the one that grew aside, whose
        // amount moved during the step).
        std::size_t sum = 0;
        for (const auto& other : connections) sum += other->share ? other->share->held() : 0;
        if (budget->held() != sum || budget->held() > budget->limit()) fault();
        for (std::size_t v = 0; v < count; ++v) {
            const auto& victim = connections[v];
            if (ended_before[v] || !victim->share || !victim->share->ended() || victim.get() == &c) continue;
            if (!victim->woken) fault();
            for (std::size_t o = 0; o < count; ++o) {
                const auto& kept = connections[o];
                if (kept.get() == &c || !kept->share || kept->share->ended()) continue;
                if (before[o] > before[v]) fault();
            }
        }
    }
    connections.clear();
    return 0;
}
