#pragma once
// A process-wide mutex that remembers a holder leaving by an exception: from
// then on every writer of that file gets the lock's error instead of writing
// over state that was left half-changed.

#include <exception>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace ozra::adapters::consensus_local_state {

class PreferenceLock {
public:
    // `name` names the lock in its error: "{name} preference lock poisoned".
    explicit PreferenceLock(std::string name) : message_(std::move(name) + " preference lock poisoned") {}

    // Runs `body` under the lock. A poisoned lock fails at once (and stays
    // poisoned); an exception leaving `body` poisons the lock and propagates.
    template <class Body>
    auto with(Body&& body) -> decltype(body()) {
        std::unique_lock lock(mutex_);
        if (poisoned_) return fail(message_);
        Unwinding guard{poisoned_, std::uncaught_exceptions()};
        return body();
    }

    bool poisoned() {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    struct Unwinding {
        bool& poisoned;
        int exceptions_before;
        ~Unwinding() {
            if (std::uncaught_exceptions() > exceptions_before) poisoned = true;
        }
    };

    std::mutex mutex_;
    bool poisoned_ = false;
    std::string message_;
};

}  // namespace ozra::adapters::consensus_local_state
