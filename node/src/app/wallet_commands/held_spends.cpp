/*
 * Keeps a shared, guarded record of the outputs and change addresses in use by unfinished
 * transfers. hold adds entries and returns a Hold that removes the same entries on release or
 * destruction, while the two queries copy the record out for choosing inputs and addresses.
 */
#include "app/wallet_commands/held_spends.hpp"

#include <utility>

namespace ozra::app::wallet_commands {

using consensus::OutPoint;

HeldSpends::Hold& HeldSpends::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // What this hold kept is given back first; overwriting the members would leave those
        // entries in the record for good.
        release();
        held_ = std::move(other.held_);
        inputs_ = std::move(other.inputs_);
        change_owner_ = std::move(other.change_owner_);
    }
    return *this;
}

void HeldSpends::Hold::release() {
    if (!held_) return;
    held_->with([&](Held& held) {
        // Erasing by iterator removes one entry, while erasing by value would remove equal ones
        // too. If two holds share an output, releasing one leaves it held by the other.
        for (const OutPoint& input : inputs_)
            if (const auto it = held.inputs.find(input); it != held.inputs.end()) held.inputs.erase(it);
        if (change_owner_)
            if (const auto it = held.change_owners.find(*change_owner_); it != held.change_owners.end())
                held.change_owners.erase(it);
    });
    // Makes a second release, such as the destructor's, do nothing.
    held_.reset();
}

HeldSpends::Hold HeldSpends::hold(std::vector<OutPoint> inputs, std::optional<Hash32> change_owner) const {
    held_->with([&](Held& held) {
        // The outputs are copied here because the vector itself moves into the Hold below.
        held.inputs.insert(inputs.begin(), inputs.end());
        if (change_owner) held.change_owners.insert(*change_owner);
    });
    Hold out;
    out.held_ = held_;
    out.inputs_ = std::move(inputs);
    out.change_owner_ = change_owner;
    return out;
}

std::set<OutPoint> HeldSpends::with_held_inputs(std::set<OutPoint> reserved) const {
    held_->read([&](const Held& held) { reserved.insert(held.inputs.begin(), held.inputs.end()); });
    return reserved;
}

std::set<Hash32> HeldSpends::change_owners() const {
    return held_->read([](const Held& held) { return std::set<Hash32>(held.change_owners.begin(), held.change_owners.end()); });
}

}  // namespace ozra::app::wallet_commands
