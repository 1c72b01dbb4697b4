// Request framing and headers as the HTTP server reads them: the input is sent
// as it is over one loopback connection to the real server (keep-alive,
// pipelining, bodies by length or chunked, 100 Continue, the refused forms),
// whose dispatcher answers every head and echoes every body. Beyond "no
// crash" it checks what the client reads back: whole responses only, each
// dispatched request answered in order by its own echo (a HEAD by its length
// without the bytes), every other answer one of the server's refusals with
// its documented text and last on the connection, no body over its limit,
// no head with two framings or a repeated Host, Origin or Authorization.
// The first byte picks a server with the program's head limit or a small one.
// A target holding "throw" makes its handler fail, which ends the connection
// without an answer.
// The accepting side: when the first byte is 0xF0 or above, the rest of the
// input chooses a run of well-formed requests (the usual methods, targets
// with queries and escapes, fields in any case with blanks around values,
// bodies by length or in chunks of any size with extensions, 100 Continue,
// a last request that asks to close) written by a model of HTTP/1.1; each
// must be dispatched and answered in order with its own echo, none refused.
//
// Coverage: node/src/adapters/http_server/server.cpp node/src/adapters/http_server/exchange.cpp

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters/http_listener/admitted_listener.hpp"
#include "adapters/http_server/server.hpp"
#include "fuzz_input.hpp"
#include "fuzz_loop.hpp"
#include "quarantine.hpp"

namespace {

namespace asio = boost::asio;
namespace server = ozra::adapters::http_server;
namespace listener = ozra::adapters::http_listener;

// Says which check failed, with the last system error, before the trap: a
// failure of a socket call then tells the machine's condition from the server's.
[[noreturn]] void fault(int line = __builtin_LINE()) {
    std::fprintf(stderr, "http_server_fuzz: the check at line %d failed (errno %d)\n", line, errno);
    __builtin_trap();
}

constexpr std::size_t BODY_LIMIT = 512;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What the dispatcher saw of one request.
struct Dispatched {
    std::string method;
    bool body_step = false;
    bool dressed = false;   // its refusal of a body over the limit is dressed
    bool answered = false;  // its handler ran (a body step) or it was answered at once
    std::string echo;       // the body of its answer
};

struct Record {
    std::mutex mutex;
    std::vector<Dispatched> requests;
};

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                       std::string_view::npos)
            return false;
    }
    return true;
}

// The head as a handler gets it: a method and a target, fields without line
// breaks, no framing a proxy could read otherwise, no repeated single field.
void judge_head(const server::RequestHead& head) {
    if (!is_token(head.method) || head.target.empty()) fault();
    for (unsigned char c : head.target) {
        if (c <= 32 || c == 127) fault();
    }
    int hosts = 0, origins = 0, authorizations = 0, lengths = 0, codings = 0;
    for (const auto& [name, value] : head.fields) {
        if (!is_token(name) || value.find_first_of("\r\n") != std::string::npos) fault();
        const std::string key = lowered(name);
        hosts += key == "host";
        origins += key == "origin";
        authorizations += key == "authorization";
        lengths += key == "content-length";
        if (key == "transfer-encoding") {
            ++codings;
            std::string_view coding = value;
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (lowered(coding) != "chunked") fault();
        }
    }
    if (hosts > 1 || origins > 1 || authorizations > 1 || codings > 1 || (codings && lengths)) fault();
}

// The server and the client run on the fuzzer's thread: the input drives
// the loop until the server's connection has ended and nothing is left to
// run, so that the input frees what it allocated before it returns (with
// the server on a runtime thread that tore the connection down after the
// client had read its end, most inputs were taken for possible leaks).
asio::io_context& io() { return ozra::fuzz::fuzz_loop(); }

constexpr std::size_t PERMITS = 4;

struct Server {
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::unique_ptr<listener::AdmittedListener> admitted;
    std::unique_ptr<server::HttpServer> http;
    std::uint16_t port = 0;

    explicit Server(std::size_t head_limit) {
        asio::ip::tcp::acceptor acceptor(io(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        admitted = std::make_unique<listener::AdmittedListener>(std::move(acceptor), PERMITS);
        port = admitted->local_endpoint().port();
        server::ServerSettings settings;
        settings.head_limit = head_limit;
        settings.single_fields = {"origin", "authorization"};
        http = std::make_unique<server::HttpServer>(*admitted, dispatcher(record), settings);
        asio::co_spawn(io(), http->run(), asio::detached);
    }
    // At the process's end the server drains: its run ends.
    ~Server() {
        http->drain();
        io().poll();
    }

    static server::Dispatcher dispatcher(std::shared_ptr<Record> record) {
        return [record](const server::RequestHead& head) -> asio::awaitable<server::Route> {
            judge_head(head);
            // A handler that looks at its signal starts the watch of its client.
            if (head.target.find("watch") != std::string::npos) (void)head.cancellation.raised();
            std::size_t index = 0;
            {
                std::lock_guard lock(record->mutex);
                index = record->requests.size();
                const bool body = head.method == "POST" || head.method == "PUT";
                record->requests.push_back(
                    {head.method, body, body && head.target.find("dress") != std::string::npos, false, {}});
            }
            // A handler's fault ends its connection without an answer.
            const bool throws = head.target.find("throw") != std::string::npos;
            if (throws && head.method != "POST" && head.method != "PUT") throw std::runtime_error("planted fault");
            if (head.method == "POST" || head.method == "PUT") {
                server::BodyStep step;
                step.limit = BODY_LIMIT;
                step.handle = [record, index, throws](std::string body) -> asio::awaitable<server::Response> {
                    if (body.size() > BODY_LIMIT) fault();
                    if (throws) throw std::runtime_error("planted fault");
                    server::Response response;
                    response.body = "body:" + body;
                    std::lock_guard lock(record->mutex);
                    record->requests[index].answered = true;
                    record->requests[index].echo = response.body;
                    co_return response;
                };
                if (head.target.find("dress") != std::string::npos) {
                    step.over_limit = [](server::Response refusal) {
                        refusal.fields.emplace_back("x-dressed", "1");
                        return refusal;
                    };
                }
                co_return step;
            }
            server::Response response;
            response.body = "head:" + head.method + " " + head.target;
            // A target holding "static" is answered from a body that outlives it.
            static const std::string static_text = "static body";
            if (head.target.find("static") != std::string::npos) {
                response.body.clear();
                response.static_body = static_text;
            }
            response.omit_body = head.method == "HEAD";
            std::lock_guard lock(record->mutex);
            record->requests[index].answered = true;
            record->requests[index].echo = response.static_body ? std::string(*response.static_body) : response.body;
            co_return response;
        };
    }
};

Server& server_with(bool small) {
    static Server program_limit(server::HEAD_LIMIT);
    static Server small_limit(1024);
    return small ? small_limit : program_limit;
}

// Runs what is ready; when nothing is and the client has nothing to do
// either, waits for the server. Thirty seconds without anything to run: the
// server never ended the connection.
void step(bool client_moved, std::chrono::steady_clock::time_point& deadline) {
    if (io().poll() > 0 || client_moved) {
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        return;
    }
    if (io().run_one_until(deadline) == 0) fault();
}

// Sends everything, closes the sending side and reads until the server
// closes, then runs the server until its connection is gone.
// False when the connection was reset (the tail of the answer may be lost).
bool exchange(Server& s, std::string_view input, std::string& received) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the connection is made by the system's backlog; the server
    // accepts it later. Each connection leaves its client port waiting a
    // minute after the close, and the targets beside this one do the same:
    // when the machine has no port left, the connect fails with
    // EADDRNOTAVAIL, which is the machine's state, not the server's.
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) fault();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        if ((errno != EADDRNOTAVAIL && errno != EINTR) || attempt == 3000) fault();
        ::close(fd);
        io().poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) fault();
    bool clean = true;
    bool sending = true;
    std::size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[16384];
    for (bool open = true; open;) {
        bool moved = false;
        while (sending && sent < input.size()) {
            const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                moved = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            clean = false;
            break;
        }
        if (sending && (sent == input.size() || !clean)) {
            ::shutdown(fd, SHUT_WR);
            sending = false;
            moved = true;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                moved = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0) clean = false;
            open = false;
            break;
        }
        if (open) step(moved, deadline);
    }
    ::close(fd);
    while (s.admitted->free_permits() != PERMITS) step(false, deadline);
    io().poll();
    return clean;
}

struct Reply {
    unsigned status = 0;
    bool close = false;
    bool dressed = false;
    std::string body;
};

// One response from the front of `bytes`; false when it is not whole yet.
// `headless`: its body is announced but not sent (the answer to a HEAD).
bool next_reply(std::string_view& bytes, bool headless, Reply& out) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view head = bytes.substr(0, end + 2);
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) fault();
    out = Reply{};
    for (char c : status_line.substr(9, 3)) {
        if (c < '0' || c > '9') fault();
        out.status = out.status * 10 + static_cast<unsigned>(c - '0');
    }
    std::size_t length = 0;
    bool has_length = false;
    for (std::string_view rest = head.substr(line_end + 2); !rest.empty();) {
        const auto eol = rest.find("\r\n");
        const std::string_view field = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) fault();
        const std::string name = lowered(field.substr(0, colon));
        std::string_view value = field.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (name == "content-length") {
            has_length = true;
            length = std::stoul(std::string(value));
        }
        if (name == "connection" && lowered(value) == "close") out.close = true;
        if (name == "x-dressed") out.dressed = true;
    }
    std::size_t taken = end + 4;
    if (out.status != 100) {
        if (!has_length) fault();
        if (!headless) {
            if (bytes.size() < taken + length) return false;
            out.body = std::string(bytes.substr(taken, length));
            taken += length;
        }
    }
    bytes.remove_prefix(taken);
    return true;
}

// --- The accepting side -----------------------------------------------------

struct Modelled {
    std::string method;
    std::string echo;
};

// One well-formed request from the input, appended to `wire`.
Modelled model_request(ozra::fuzz::FuzzInput& in, std::string& wire, bool last) {
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
    static constexpr std::string_view path_pieces[] = {"a", "/", "b-c", "%20", "_~.", "9", "?q=1", "&r=%2F"};
    static constexpr std::string_view names[] = {"Accept", "user-agent", "X-Custom", "CACHE-CONTROL"};
    static constexpr std::string_view values[] = {"*/*", "text/plain; q=0.5", "a b\tc", "", "\x80\xff"};
    Modelled out;
    out.method = std::string(methods[in.byte() % 6]);
    std::string target = "/";
    for (std::size_t n = in.byte() % 6; n > 0; --n) target += path_pieces[in.byte() % 8];
    wire += out.method + " " + target + " HTTP/1.1\r\n";
    const auto blank = [&] { return std::string(in.byte() % 3 == 0 ? " \t" : in.byte() % 2 ? " " : ""); };
    const auto field = [&](std::string_view name, std::string_view value) {
        wire += std::string(name) + ":" + blank() + std::string(value) + blank() + "\r\n";
    };
    field(in.byte() % 2 ? "Host" : "host", "127.0.0.1:8080");
    for (std::size_t n = in.byte() % 3; n > 0; --n) field(names[in.byte() % 4], values[in.byte() % 5]);
    if (last && in.byte() % 2) field("Connection", "close");
    const bool body = out.method == "POST" || out.method == "PUT";
    if (!body) {
        wire += "\r\n";
        out.echo = "head:" + out.method + " " + target;
        return out;
    }
    std::string content;
    for (std::size_t n = in.byte() % 64 * (in.byte() % 9); n > 0 && content.size() < BODY_LIMIT; --n)
        content += static_cast<char>(in.byte());
    out.echo = "body:" + content;
    if (in.byte() % 4 == 0) field("Expect", "100-continue");
    if (in.byte() % 2) {
        field("Content-Length", std::to_string(content.size()));
        wire += "\r\n" + content;
        return out;
    }
    field(in.byte() % 2 ? "Transfer-Encoding" : "transfer-encoding", in.byte() % 2 ? "chunked" : "Chunked");
    wire += "\r\n";
    static constexpr char upper[] = "0123456789ABCDEF";
    static constexpr char lower[] = "0123456789abcdef";
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t piece = std::min<std::size_t>(content.size() - at, 1 + in.byte() % 200);
        const char* digits = in.byte() % 2 ? upper : lower;
        std::string size_text;
        for (std::size_t v = piece; v > 0; v /= 16) size_text.insert(size_text.begin(), digits[v % 16]);
        wire += size_text + (in.byte() % 4 == 0 ? ";ext=1" : "") + "\r\n" + content.substr(at, piece) + "\r\n";
        at += piece;
    }
    wire += "0\r\n\r\n";
    return out;
}

void accept_generated(const std::uint8_t* data, std::size_t size) {
    ozra::fuzz::FuzzInput in(data, size);
    Server& s = server_with(in.byte() & 1);
    {
        std::lock_guard lock(s.record->mutex);
        s.record->requests.clear();
    }
    std::vector<Modelled> sent;
    std::string wire;
    const std::size_t count = 1 + in.byte() % 5;
    for (std::size_t i = 0; i < count; ++i) sent.push_back(model_request(in, wire, i + 1 == count));
    std::string received;
    if (!exchange(s, wire, received)) fault();
    std::vector<Dispatched> requests;
    {
        std::lock_guard lock(s.record->mutex);
        requests = std::move(s.record->requests);  // freed within the input
        s.record->requests.clear();
    }
    if (requests.size() != sent.size()) fault();
    std::string_view rest = received;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (requests[i].method != sent[i].method || !requests[i].answered || requests[i].echo != sent[i].echo) fault();
        Reply reply;
        do {
            if (!next_reply(rest, sent[i].method == "HEAD", reply)) fault();
        } while (reply.status == 100);
        if (reply.status != 200) fault();
        if (sent[i].method != "HEAD" && reply.body != sent[i].echo) fault();
    }
    if (!rest.empty()) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] >= 0xF0) {
        accept_generated(data + 1, size - 1);
        return 0;
    }
    Server& s = server_with(data[0] & 1);
    {
        std::lock_guard lock(s.record->mutex);
        s.record->requests.clear();
    }
    std::string received;
    const bool clean = exchange(s, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), received);
    std::vector<Dispatched> requests;
    {
        std::lock_guard lock(s.record->mutex);
        requests = std::move(s.record->requests);  // freed within the input
        s.record->requests.clear();
    }

    std::string_view rest = received;
    std::size_t answered = 0;
    bool ended = false;
    for (;;) {
        const bool headless = answered < requests.size() && requests[answered].method == "HEAD" &&
                              requests[answered].answered;
        Reply reply;
        if (!next_reply(rest, headless, reply)) break;
        if (ended) fault();  // nothing after an answer that closed the connection
        if (reply.status == 100) {
            if (answered >= requests.size() || !requests[answered].body_step) fault();
            continue;
        }
        if (answered < requests.size() && requests[answered].answered) {
            if (reply.status != 200 || (!headless && reply.body != requests[answered].echo)) fault();
            ++answered;
            ended = reply.close;
            continue;
        }
        // A refusal: of a body the dispatcher asked for, or of a head it never saw.
        const bool of_body = answered < requests.size();
        if (reply.status == 413 && of_body) {
            if (reply.body != "Failed to buffer the request body: length limit exceeded") fault();
            if (reply.dressed != requests[answered].dressed) fault();
        } else if (reply.status == 400) {
            if (reply.body != "Bad Request") fault();
        } else if (reply.status == 431) {
            if (reply.body != "Request Header Fields Too Large") fault();
        } else {
            fault();
        }
        if (!reply.close) fault();
        ended = true;
    }
    // Every answered request was answered on a connection that stayed whole.
    const auto handled = std::count_if(requests.begin(), requests.end(), [](const Dispatched& d) { return d.answered; });
    if (clean && (!rest.empty() || answered != static_cast<std::size_t>(handled))) fault();
    return 0;
}
