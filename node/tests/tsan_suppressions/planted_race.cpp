// A race of our own beside Asio's: the destructor of an executor of ours,
// run by the last drop of an any_io_executor (so with Asio's
// shared_target_executor destructor on its stack, as a coroutine frame freed
// with the last strand copy would have), writes a counter that another thread
// writes with no synchronisation. The suppressions must not hide it: run
// with them, this program is reported.

#undef BOOST_ASIO_SEPARATE_COMPILATION

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>

namespace asio = boost::asio;

namespace {

long planted = 0;

struct OurExecutor {
    explicit OurExecutor(asio::io_context& c) : context(&c) {}
    OurExecutor(const OurExecutor&) = default;
    ~OurExecutor() { ++planted; }

    asio::execution_context& query(asio::execution::context_as_t<asio::execution_context&>) const noexcept {
        return *context;
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    OurExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    template <class F>
    void execute(F f) const {
        asio::post(context->get_executor(), std::move(f));
    }
    bool operator==(const OurExecutor& o) const noexcept { return context == o.context; }
    bool operator!=(const OurExecutor& o) const noexcept { return context != o.context; }

    asio::io_context* context;
    // Too large to be held in place: shared through Asio's reference count,
    // as a strand in an any_io_executor is.
    char padding[64] = {};
};

}  // namespace

int main() {
    asio::io_context context;
    auto* executor = new asio::any_io_executor(OurExecutor(context));
    std::thread other([] {
        for (int i = 0; i < 1000; ++i) ++planted;
    });
    delete executor;  // the last drop: Asio's destructor, then ours
    other.join();
}
