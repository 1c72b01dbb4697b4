#pragma once
// Runs an action when its scope ends, however it ends: a return, an exception,
// or a coroutine frame destroyed while it waits.

#include <utility>

namespace ozra {

template <class Action>
class OnExit {
public:
    explicit OnExit(Action action) : action_(std::move(action)) {}
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;
    ~OnExit() { action_(); }

private:
    Action action_;
};

}  // namespace ozra
