#pragma once
// Outputs and change addresses of transfers that were chosen under one hold
// of the node mutex and are signed outside it. Until such a transfer reaches
// the pool or is given up, no other submission of the wallet may choose its
// outputs or hand out its change address, though the pool does not know them
// yet. A hold lets go when it is destroyed, so a submission that is abandoned
// between its two holds (its task aborted) frees what it held.

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/runtime/guarded.hpp"
#include "base/bytes.hpp"
#include "consensus/types.hpp"

namespace ozra::app::wallet_commands {

class HeldSpends {
    struct Held {
        std::multiset<consensus::OutPoint> inputs;
        std::multiset<Hash32> change_owners;
    };
    using Shared = std::shared_ptr<runtime::Guarded<Held>>;

public:
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        void release();

    private:
        friend class HeldSpends;
        Shared held_;
        std::vector<consensus::OutPoint> inputs_;
        std::optional<Hash32> change_owner_;
    };

    Hold hold(std::vector<consensus::OutPoint> inputs, std::optional<Hash32> change_owner) const;
    // The pool's reservations plus the held outputs.
    std::set<consensus::OutPoint> with_held_inputs(std::set<consensus::OutPoint> reserved) const;
    std::set<Hash32> change_owners() const;

private:
    Shared held_ = std::make_shared<runtime::Guarded<Held>>();
};

}  // namespace ozra::app::wallet_commands
