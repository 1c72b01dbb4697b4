// What scripts/tsan_suppressions.txt names Asio for: two threads drop the last
// two copies of one any_io_executor around a strand. The reference count is
// released with a decrement and an acquire fence; ThreadSanitizer does not
// model the fence, so the delete after the last drop looks unordered with the
// other thread's decrement. Without the suppression this program is reported;
// with it, it runs clean.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

namespace asio = boost::asio;

int main() {
    asio::io_context context;
    for (int round = 0; round < 50; ++round) {
        auto* first = new asio::any_io_executor(asio::make_strand(asio::any_io_executor(context.get_executor())));
        auto* second = new asio::any_io_executor(*first);
        std::thread a([first] { delete first; });
        std::thread b([second] { delete second; });
        a.join();
        b.join();
    }
}
