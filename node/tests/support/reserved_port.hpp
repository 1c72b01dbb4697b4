#pragma once
// A loopback port kept from everyone else while a test hands it to a server
// that binds it later (a child process, or a task that opens its listener
// from saved settings). The port stays bound, with SO_REUSEADDR and without
// listening, for the object's life: another process asking the system for
// any free port cannot be given it in the meantime, while a server that
// binds it with SO_REUSEADDR (as every listener of the node does) still can.
// Nothing is listening on it until that server does.

#include <cstdint>

namespace ozra::test {

class ReservedPort {
public:
    ReservedPort();  // throws when no port can be bound
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ozra::test
