#pragma once
// For the targets that run asynchronous code on an io_context of their own,
// driven by the fuzzer's thread: every input then ends with its work done and
// its memory freed. libFuzzer takes an input that ends with more allocations
// than frees for a possible leak, runs it again and scans the whole heap.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace ozra::fuzz {

// The io_context of the process. Asio gives each new strand one mutex of a
// pool of 193 per io_context, made when a strand first picks it and kept;
// making strands here until every one exists (the pick is a hash of the
// strand's address and a counter: 20,000 picks leave none out) keeps those
// allocations out of the inputs that make strands.
inline boost::asio::io_context& fuzz_loop() {
    static boost::asio::io_context& context = []() -> boost::asio::io_context& {
        static boost::asio::io_context made;
        for (int i = 0; i < 20'000; ++i) (void)boost::asio::make_strand(made);
        return made;
    }();
    return context;
}

}  // namespace ozra::fuzz
