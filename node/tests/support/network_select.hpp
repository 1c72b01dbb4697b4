#pragma once
// The network is fixed once per process. ctest runs each test case in a
// process of its own; run directly, a test binary shares one process among
// all its cases, and a case that needs the network another case fixed first
// fails with the reason: a skip there would pass a run that never checked it.

#include <gtest/gtest.h>

#include "consensus/network.hpp"

#define OZRA_SELECT_NETWORK(network)                                                                            \
    do {                                                                                                        \
        if (auto selected_ = ::ozra::consensus::select_network(network); !selected_) {                          \
            GTEST_FAIL() << "this test needs " << ::ozra::consensus::params_for(network).display_name << ", but "  \
                         << selected_.error().chain()                                                           \
                         << " (another test of this process selected it first); run each case in its own "      \
                            "process: ctest, or --gtest_filter="                                                \
                         << ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() << '.'   \
                         << ::testing::UnitTest::GetInstance()->current_test_info()->name();                    \
        }                                                                                                       \
    } while (0)
