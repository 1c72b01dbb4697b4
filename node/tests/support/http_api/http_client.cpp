/*
 * Builds requests as text and parses answers from a byte stream that may deliver them in pieces or
 * several at once. Everything read from the socket goes into buffer_; read_reply cuts one answer
 * off its front and leaves the rest for the next call, so answers must be read in the order their
 * requests were sent. eof_ is set once the peer has closed and stays set, which stops further
 * reads while buffered bytes can still be parsed.
 */
#include "support/http_api/http_client.hpp"

#include <cctype>
#include <cstdlib>

namespace ozra::test::http {

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Adds no Host or other header of its own beyond Content-Length. A body that is present but empty
// still sends "Content-Length: 0", unlike an absent one.
std::string HttpRequest::bytes() const {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    out += "\r\n";
    if (body) out += *body;
    return out;
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

HttpReply HttpClient::read_reply(bool head_only, std::chrono::milliseconds bound) {
    HttpReply reply;
    auto end = std::chrono::steady_clock::now() + bound;
    // Reads once more into buffer_, against the one deadline shared by head and body: with a bound
    // of 1000 ms and 300 ms spent, the next read gets about 700. False means that nothing was
    // added, because of the end of the stream or the deadline.
    auto fill = [&]() {
        if (eof_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto part = socket_.read_some(left);
        buffer_ += part.bytes;
        if (part.closed) eof_ = true;
        return !part.bytes.empty();
    };
    std::size_t head_end = std::string::npos;
    for (;;) {
        // Interim answers (100 Continue) are skipped.
        head_end = buffer_.find("\r\n\r\n");
        if (head_end != std::string::npos && buffer_.starts_with("HTTP/1.1 1")) {
            buffer_.erase(0, head_end + 4);
            continue;
        }
        if (head_end != std::string::npos) break;
        if (!fill()) {
            reply.closed = eof_;
            return reply;
        }
    }
    reply.raw_head = buffer_.substr(0, head_end + 4);
    std::string_view head(reply.raw_head);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // "HTTP/1.1 " is 9 characters, so the code sits at offsets 9 to 11 and "HTTP/1.1 200" needs
    // 12.
    if (status_line.size() >= 12) reply.status = static_cast<unsigned>(std::atoi(std::string(status_line.substr(9, 3)).c_str()));
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        auto next = rest.find("\r\n");
        std::string_view line = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 2);
        if (line.empty()) break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    buffer_.erase(0, head_end + 4);
    std::optional<std::size_t> length;
    if (auto declared = reply.header("content-length")) length = std::stoul(*declared);
    // These answers carry no body even when Content-Length names a size, as an answer to HEAD may;
    // waiting for those bytes would use up the bound.
    if (head_only || reply.status == 204 || reply.status == 304) length = 0;
    if (length) {
        while (buffer_.size() < *length) {
            if (!fill()) break;
        }
        reply.body = buffer_.substr(0, *length);
        buffer_.erase(0, std::min(*length, buffer_.size()));
    } else {
        while (fill()) {
        }
        // Without a length the end of the stream frames the body. clear() follows because a
        // moved-from string has no specified content.
        reply.body = std::move(buffer_);
        buffer_.clear();
    }
    auto connection = reply.header("connection");
    if (connection && same_name(*connection, "close")) {
        // The server announced a close, so this waits for it to happen, under a fresh default
        // bound.
        reply.closed = closed_by_server();
    } else {
        reply.closed = eof_ && buffer_.empty();
    }
    return reply;
}

bool HttpClient::closed_by_server(std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto part = socket_.read_some(left);
        // Late bytes are kept in buffer_, so a later read_reply can still parse them.
        buffer_ += part.bytes;
        if (part.closed) eof_ = true;
        if (part.timed_out) return false;
    }
    return true;
}

}  // namespace ozra::test::http
