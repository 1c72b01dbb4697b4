#pragma once
// The middle step of an own submission's admission (admission.hpp): the item
// is signed and given the full check's verdict on the blocking pool, with no
// hold of the node mutex.

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app/consensus_node/admission.hpp"
#include "app/runtime/blocking.hpp"

namespace ozra::app::consensus_node {

// `sign()` gives the signed item (or the signing's error). When the pool has
// shut down the work runs here instead, still outside the mutex.
template <class Sign>
auto sign_and_check_outside(Sign sign, TipSnapshot tip)
    -> boost::asio::awaitable<decltype(check_signed(sign(), tip))> {
    using Checked = decltype(check_signed(sign(), tip));
    auto shared = std::make_shared<const std::pair<Sign, TipSnapshot>>(std::move(sign), std::move(tip));
    auto job = [shared] { return check_signed(shared->first(), shared->second); };
    std::optional<Checked> checked;
    try {
        checked.emplace(co_await runtime::run_blocking(std::move(job)));
    } catch (const runtime::BlockingJobDropped&) {
        checked.emplace(check_signed(shared->first(), shared->second));
    }
    co_return std::move(*checked);
}

}  // namespace ozra::app::consensus_node
