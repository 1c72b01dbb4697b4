#pragma once
// Keep-alive load on an HTTP server for the route benchmarks: each client
// thread opens one connection and sends the same request again as soon as
// the answer before has arrived.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_socket.hpp"

namespace ozra::bench {

// Reads one answer with a Content-Length off a keep-alive connection; the
// answer's bytes leave `pending`.
inline bool read_answer(test::RawSocket& socket, std::string& pending) {
    for (;;) {
        const auto head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto at = pending.find("content-length: ");
            const auto at_caps = pending.find("Content-Length: ");
            const auto field = at != std::string::npos && at < head_end ? at : at_caps;
            const std::size_t length = std::stoul(pending.substr(field + 16));
            if (pending.size() >= head_end + 4 + length) {
                pending.erase(0, head_end + 4 + length);
                return true;
            }
        }
        auto got = socket.read_some();
        if (got.closed || got.timed_out) return false;
        pending += got.bytes;
    }
}

struct LoadResult {
    double seconds = 0;
    double requests_per_second = 0;
    bool failed = false;
};

// `connections` clients, `per_connection` requests each, all at once.
inline LoadResult keep_alive_load(std::uint16_t port, const std::string& request, int connections,
                                  int per_connection) {
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&] {
            test::RawSocket socket(port);
            std::string pending;
            for (int i = 0; i < per_connection; ++i) {
                if (!socket.send(request) || !read_answer(socket, pending)) {
                    ++failures;
                    return;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    LoadResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.requests_per_second = connections * per_connection / result.seconds;
    result.failed = failures > 0;
    return result;
}

}  // namespace ozra::bench
