/*
 * Lists the wallet's addresses as JSON, with the mining address first, then receive and change
 * addresses in index order. The coroutine fetches the addresses before it locks the node, and the
 * writer asks the locked node about each one through a callback.
 */
#include "app/operator_api/wallet_addresses.hpp"

#include <optional>

#include "app/runtime/blocking.hpp"
#include "base/hex.hpp"
#include "json/writer.hpp"

namespace ozra::app::operator_api {

std::string wallet_addresses_json(const wallet_commands::Wallet::CachedAddresses& addresses,
                                  const std::function<bool(const Hash32&)>& used) {
    std::string out;
    // A receive item with a three-digit index takes at most 137 bytes with its comma, so 140
    // avoids regrowth; a low estimate would only cost a reallocation.
    out.reserve(140 * (1 + addresses.receive.size() + addresses.change.size()));
    json::Writer w(out);
    // Inside this lambda `used` is the flag, hiding the callback of the same name.
    auto item = [&](const char* kind, std::optional<std::uint32_t> index, const Hash32& address, bool used,
                    bool current) {
        w.begin_object();
        w.key("kind");
        w.string(kind);
        w.key("index");
        if (index) {
            w.unsigned_integer(*index);
        } else {
            w.null();
        }
        w.key("address");
        w.string(hex(address));
        w.key("used");
        w.boolean(used);
        w.key("current");
        w.boolean(current);
        w.end_object();
    };
    std::vector<bool> receive_used(addresses.receive.size());
    std::optional<std::uint32_t> current;
    for (std::uint32_t i = 0; i < addresses.receive.size(); ++i) {
        receive_used[i] = used(addresses.receive[i]);
        // The lowest unused index wins: flags true, false, true make index 1 current. If all are
        // used, `current` stays empty and no item is marked.
        if (!receive_used[i] && !current) current = i;
    }
    w.begin_object();
    w.key("addresses");
    w.begin_array();
    item("mining", std::nullopt, addresses.mining, used(addresses.mining), false);
    for (std::uint32_t i = 0; i < addresses.receive.size(); ++i)
        item("receive", i, addresses.receive[i], receive_used[i], current == i);
    for (std::uint32_t i = 0; i < addresses.change.size(); ++i)
        item("change", i, addresses.change[i], used(addresses.change[i]), false);
    w.end_array();
    w.end_object();
    return out;
}

boost::asio::awaitable<std::string> wallet_addresses(node_tasks::SharedNode node,
                                                     std::shared_ptr<const wallet_commands::Wallet> wallet) {
    // The captured copy keeps the wallet alive while the pool thread works.
    auto job = [wallet] { return wallet->cached_addresses(); };
    const wallet_commands::Wallet::CachedAddresses addresses = co_await runtime::run_blocking(std::move(job));
    auto guard = co_await node->lock();
    co_return wallet_addresses_json(addresses, [&](const Hash32& address) { return guard->address_used(address); });
}

}  // namespace ozra::app::operator_api
