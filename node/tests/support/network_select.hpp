#pragma once
// The network is fixed once per process. ctest runs each test case in a
// process of its own; run directly, a test binary shares one process among
// all its cases, and a case that needs the network another case fixed first
// skips with the reason instead of failing on the wrong network's rules.

#include <gtest/gtest.h>

#include "consensus/network.hpp"

#define OZRA_SELECT_NETWORK_OR_SKIP(network)                                                                   \
    do {                                                                                                       \
        if (auto selected_ = ::ozra::consensus::select_network(network); !selected_) {                         \
            GTEST_SKIP() << "this test needs " << ::ozra::consensus::params_for(network).display_name << ", but " \
                         << selected_.error().chain() << " (another test of this process selected it first)";          \
        }                                                                                                      \
    } while (0)
