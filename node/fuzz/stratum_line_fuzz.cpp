// Feeds arbitrary bytes to a Stratum session as its connection would: handed
// over in pieces of the size the first byte picks (1 to 64 bytes, or the
// session's read buffer), framed into lines, each line decoded and answered
// by one session that lives for the whole input. Beyond "no crash, no leak,
// no undefined behaviour" it checks that every line framed is the stream's
// next line without its line end, that a line is refused exactly when it
// outgrows the limit, that every line the session writes is one JSON object,
// and that a request written back in key order decodes again.
//
// Coverage: node/src/app/stratum_pool/stratum_lines.cpp
// Coverage: node/src/app/stratum_pool/session.cpp (this target's pool has no
// work: the jobs sent and the judging of shares are read under
// stratum_shares_fuzz, which posts jobs and checks every reply)

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/runtime/runtime.hpp"
#include "app/stratum_pool/session.hpp"
#include "app/stratum_pool/stratum_lines.hpp"
#include "consensus/network.hpp"
#include "json/json.hpp"

namespace {

using namespace ozra::app;

boost::asio::awaitable<void> feed(std::string_view input) {
    stratum_pool::PoolHandle pool(stratum_pool::PoolPreference{true, 3333, stratum_pool::PoolMode::solo, 0},
                                  std::nullopt);
    // No node and no refresher: requests that would need work find none.
    auto board = std::make_shared<stratum_pool::WorkBoard>(pool, nullptr, [] { return std::nullopt; });
    auto slots = std::make_shared<stratum_pool::ConnectionSlots>(64, 32);
    stratum_pool::Session session(pool, board,
                                  stratum_pool::RemoteAddress{boost::asio::ip::make_address("127.0.0.1"), 1}, slots);
    constexpr std::size_t LIMIT = 16384;
    stratum_pool::LineFramer framer(LIMIT);
    const unsigned first = input.empty() ? 64 : static_cast<unsigned char>(input[0]);
    const std::size_t piece = first % 65 == 64 ? 8192 : 1 + first % 65;
    if (!input.empty()) input.remove_prefix(1);
    std::size_t line_start = 0;  // where the line being framed begins in the input
    for (std::size_t at = 0; at < input.size();) {
        std::string_view chunk = input.substr(at, piece);
        at += chunk.size();
        while (!chunk.empty()) {
            std::size_t taken = 0;
            const auto step = framer.take(chunk, taken);
            chunk.remove_prefix(taken);
            const std::size_t framed = at - chunk.size() - line_start;  // bytes of this line so far
            if (step == stratum_pool::LineFramer::Step::too_long) {
                if (framed <= LIMIT) __builtin_trap();
                co_return;
            }
            if (step == stratum_pool::LineFramer::Step::need_more) continue;
            if (framed > LIMIT || input[line_start + framed - 1] != '\n') __builtin_trap();
            std::string_view expected = input.substr(line_start, framed);
            while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.remove_suffix(1);
            line_start += framed;
            const std::string line = framer.take_line();
            if (line != expected || framer.partial()) __builtin_trap();
            auto request = stratum_pool::decode_line(line);
            if (!request) co_return;
            if (!*request) continue;
            std::string sorted;
            ozra::json::Writer writer(sorted);
            stratum_pool::write_sorted(writer, (*request)->root());
            if (!stratum_pool::decode_line(sorted) || !*stratum_pool::decode_line(sorted)) __builtin_trap();
            const auto replies = co_await session.handle_message((*request)->root());
            if (replies.empty()) __builtin_trap();
            for (const std::string& reply : replies) {
                auto decoded = stratum_pool::decode_line(reply);
                if (!decoded || !*decoded || (*decoded)->root().kind() != ozra::json::Kind::Object) __builtin_trap();
            }
            if (session.rejected_in_a_row() >= 100) co_return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool selected = ozra::consensus::select_network(ozra::consensus::Network::Testnet).has_value();
    (void)selected;
    static runtime::Runtime rt(1, 2);
    rt.block_on(feed(std::string_view(reinterpret_cast<const char*>(data), size)));
    return 0;
}
