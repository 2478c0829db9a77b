// Calls that change the session: sign-in, sign-out, and device deletion with the password stage.
#include "drelt/matrix/api/devices.hpp"
#include "drelt/matrix/client.hpp"
#include "drelt/matrix/crypto/secret.hpp"

namespace drelt::matrix {

namespace {

Session session_of(const api::LoginResponse& r) {
    // Filled by position, so the order must follow the fields of Session.
    return {r.user_id, r.device_id, r.access_token, r.refresh_token};
}

}  // namespace

asio::awaitable<MxResult<api::LoginResponse>> Client::login_password_impl(std::string user,
                                                                          std::string password,
                                                                          std::string device_display_name,
                                                                          bool refresh_token) {
    api::LoginWithPassword login{.user = std::move(user),
                                 .password = std::move(password),
                                 .initial_device_display_name = std::move(device_display_name),
                                 .refresh_token = refresh_token};
    auto answer = co_await send_impl(std::move(login), CallOptions());
    // Only a successful sign-in replaces the session; after a failure the previous one, if there
    // was one, stays in place.
    if (answer) set_session(session_of(*answer));
    co_return answer;
}

asio::awaitable<MxResult<api::LoginResponse>> Client::login_token_impl(std::string token,
                                                                       std::string device_display_name) {
    api::LoginWithToken login{.token = std::move(token),
                              .initial_device_display_name = std::move(device_display_name)};
    auto answer = co_await send_impl(std::move(login), CallOptions());
    if (answer) set_session(session_of(*answer));
    co_return answer;
}

asio::awaitable<MxStatus> Client::logout_impl() {
    const api::Logout logout;
    auto answer = co_await send_impl(logout, CallOptions());
    // A token the server no longer knows means the sign-out has in effect happened, so the session
    // is dropped and the call succeeds. Other failures, such as a lost connection, keep the
    // session so that signing out can be tried again.
    if (answer || answer.error().is("M_UNKNOWN_TOKEN")) {
        std::lock_guard lock(mutex_);
        session_.reset();
    }
    if (!answer && !answer.error().is("M_UNKNOWN_TOKEN")) co_return fail(std::move(answer.error()));
    co_return MxStatus{};
}

// Works in two rounds: the first asks without a password, and if the server answers with a
// challenge, the second repeats the request with the password and the challenge's session. The
// flag in a failure tells whether the password round had been reached.
asio::awaitable<Result<DeleteDevicesOutcome, DeleteDevicesFailure>> Client::delete_devices_impl(
    std::vector<std::string> devices, std::string password) {
    // The password's copies here are wiped on every way out; the body's are wiped by the call.
    struct Wiped {
        std::string& password;
        ~Wiped() { crypto::wipe(password); }
    } wiped{password};
    auto own = user_id();
    if (!own) co_return fail(DeleteDevicesFailure{Error::invalid("not signed in"), false});
    // Records are built in their own statements: GCC 12 mishandles aggregate temporaries inside co_await.
    const api::DeleteDevices ask{devices};
    auto first = co_await send_impl(ask, CallOptions());
    // The server asked for no password; the false records that.
    if (first) co_return DeleteDevicesOutcome{false};
    auto challenge = api::uia_challenge(first.error());
    // Without a challenge and its session id there is nothing to answer, so the server's first
    // error is passed on unchanged.
    if (!challenge || challenge->session.empty())
        co_return fail(DeleteDevicesFailure{std::move(first.error()), false});
    auto auth = api::password_auth(std::string(own->localpart()), password, challenge->session);
    api::DeleteDevices answer_with_password{std::move(devices), std::move(auth)};
    api::ApiRequest request = answer_with_password.request();
    // The request has its own copy of the auth object by now, so the record's copy can go before
    // the wait. Wiping it any earlier would send a blank password.
    crypto::wipe(*answer_with_password.auth);
    auto second = co_await call_impl(std::move(request), CallOptions());
    if (!second) co_return fail(DeleteDevicesFailure{std::move(second.error()), true});
    co_return DeleteDevicesOutcome{true};
}

}  // namespace drelt::matrix
