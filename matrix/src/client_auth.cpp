// Calls that change the session: sign-in, sign-out, and device deletion with the password stage.
#include "drelt/matrix/api/devices.hpp"
#include "drelt/matrix/client.hpp"

namespace drelt::matrix {

namespace {

Session session_of(const api::LoginResponse& r) { return {r.user_id, r.device_id, r.access_token, r.refresh_token}; }

}  // namespace

asio::awaitable<MxResult<api::LoginResponse>> Client::login_password(std::string user, std::string password,
                                                                     std::string device_display_name,
                                                                     bool refresh_token) {
    api::LoginWithPassword login{.user = std::move(user),
                                 .password = std::move(password),
                                 .initial_device_display_name = std::move(device_display_name),
                                 .refresh_token = refresh_token};
    auto answer = co_await send(std::move(login));
    if (answer) set_session(session_of(*answer));
    co_return answer;
}

asio::awaitable<MxResult<api::LoginResponse>> Client::login_token(std::string token, std::string device_display_name) {
    api::LoginWithToken login{.token = std::move(token), .initial_device_display_name = std::move(device_display_name)};
    auto answer = co_await send(std::move(login));
    if (answer) set_session(session_of(*answer));
    co_return answer;
}

asio::awaitable<MxStatus> Client::logout() {
    auto answer = co_await send(api::Logout{});
    if (answer || answer.error().is("M_UNKNOWN_TOKEN")) {
        std::lock_guard lock(mutex_);
        session_.reset();
    }
    if (!answer && !answer.error().is("M_UNKNOWN_TOKEN")) co_return fail(std::move(answer.error()));
    co_return MxStatus{};
}

asio::awaitable<MxResult<DeleteDevicesOutcome>> Client::delete_devices(std::vector<std::string> devices,
                                                                       std::string password) {
    auto own = user_id();
    if (!own) co_return fail(Error::invalid("not signed in"));
    auto first = co_await send(api::DeleteDevices{devices});
    if (first) co_return DeleteDevicesOutcome{false};
    auto challenge = api::uia_challenge(first.error());
    if (!challenge) co_return fail(std::move(first.error()));
    auto auth = api::password_auth(std::string(own->localpart()), password, challenge->session);
    auto second = co_await send(api::DeleteDevices{std::move(devices), std::move(auth)});
    if (!second) co_return fail(std::move(second.error()));
    co_return DeleteDevicesOutcome{true};
}

}  // namespace drelt::matrix
