// Two threads drop the last two copies of one any_io_executor around a
// strand, fifty times. The thread build makes Asio count references with an
// acquire-release decrement, so the delete after the last drop is ordered
// after the other thread's drop and this program runs clean. Built with
// OZRA_ASIO_STD_ATOMIC_COUNT it uses Asio's default count instead (a release
// decrement and an acquire fence the sanitizer does not model) and is
// reported: the program itself is the same in both.

#ifdef OZRA_ASIO_STD_ATOMIC_COUNT
#undef BOOST_ASIO_DISABLE_STD_ATOMIC
#endif
// Header-only here, so that nothing compiled with the other count is linked in.
#undef BOOST_ASIO_SEPARATE_COMPILATION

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
