/*
 * Turns an exception from an awaited step into an error line in the journal and a false result, so
 * a caller can go on to its next step, while cancellation still travels up as an exception.
 */
#include "drelt/core/base/guard.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "drelt/core/base/journal.hpp"
#include "drelt/matrix/error.hpp"

namespace drelt::core::guard {

void report(std::string_view what, std::exception_ptr error) {
    std::string cause = "исключение";
    try {
        // Rethrowing is how the stored exception's type is examined; a null pointer, or a type
        // outside std::exception, keeps the default cause.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        cause = matrix::fault_cause(e);
    } catch (...) {
    }
    journal::write(true, std::string(what) + ": " + cause);
}

boost::asio::awaitable<bool> step(std::string what, boost::asio::awaitable<void> body) {
    try {
        co_await std::move(body);
        co_return true;
    } catch (const boost::system::system_error& e) {
        // Swallowing the abort would let a cancelled coroutine carry on with its next step.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        report(what, std::current_exception());
    } catch (...) {
        report(what, std::current_exception());
    }
    co_return false;
}

}  // namespace drelt::core::guard
