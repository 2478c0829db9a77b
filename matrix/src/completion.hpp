#pragma once
// A stored completion that resumes its waiter on the waiter's own executor, whichever thread
// completes it (curl's strand, a publisher's thread).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <utility>

namespace drelt::matrix::detail {

template <typename... Args>
class Completion {
public:
    Completion() = default;
    template <typename Handler>
    Completion(Handler handler, const boost::asio::any_io_executor& fallback)
        : impl_(std::make_unique<Impl<Handler>>(std::move(handler), fallback)) {}

    explicit operator bool() const { return impl_ != nullptr; }

    // Posts the handler with these values; the completion is spent afterwards.
    void operator()(Args... args) {
        auto impl = std::move(impl_);
        if (impl) impl->post(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(Args... args) = 0;
    };
    template <typename Handler>
    struct Impl : Base {
        Impl(Handler h, const boost::asio::any_io_executor& fallback)
            : executor(boost::asio::get_associated_executor(h, fallback)), handler(std::move(h)) {}
        void post(Args... args) override {
            boost::asio::post(executor, [h = std::move(handler), ... a = std::move(args)]() mutable {
                std::move(h)(std::move(a)...);
            });
        }
        decltype(boost::asio::get_associated_executor(
            std::declval<Handler&>(), std::declval<const boost::asio::any_io_executor&>())) executor;
        Handler handler;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace drelt::matrix::detail
