/*
 * Polls this process's running children until there is exactly one and returns its pid, or -1 at
 * the time bound.
 */
#include "core/node_fixture.hpp"

namespace ozra::desktop::testing {

int NodeFixture::only_child() {
    int pid = -1;
    wait_until([&] {
        const auto children = running_children();
        if (children.size() != 1) return false;
        pid = children.front();
        return true;
    });
    return pid;
}

}  // namespace ozra::desktop::testing
