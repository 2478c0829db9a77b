// The request path every call shares: token, JSON, error reading, the session broadcast, rate limits.
#include "drelt/matrix/client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ostream>
#include <streambuf>

#include "drelt/matrix/crypto/secret.hpp"

namespace drelt::matrix {

namespace {

// The text of a body that carries a password, built in wiped memory: a string that grows as it is written
// would leave copies of the password behind in what it lets go.
class WipedText final : public std::streambuf {
public:
    crypto::SecretBytes bytes;

protected:
    // The buffer has no put area, so single characters arrive here one by one. End-of-file is not
    // stored, and not_eof reports success, since returning end-of-file would mark the stream as
    // failed.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) bytes.push_back(static_cast<std::uint8_t>(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        bytes.insert(bytes.end(), s, s + n);
        return n;
    }
};

std::string secret_text(const api::json& body) {
    WipedText text;
    std::ostream out(&text);
    out << body;
    // Both iterators give the length up front, so the string is allocated once and leaves no
    // smaller copies behind. This last copy is not wiped here; it becomes the request body, which
    // exchange() wipes.
    return std::string(text.bytes.begin(), text.bytes.end());
}

MxResult<std::string> normalised_homeserver(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return fail(Error::invalid("the homeserver address must start with https:// or http://"));
    // Paths are appended to this text, so after a ? or # they would land inside the query or
    // fragment.
    if (url.find_first_of("?#") != std::string::npos)
        return fail(Error::invalid("the homeserver address must not hold a query or fragment"));
    return url;
}

bool success(long status) {
    return status >= 200 && status < 300;
}

}  // namespace

Client::Client(ClientConfig config, std::shared_ptr<http::HttpClient> http)
    : config_(std::move(config)), http_(std::move(http)) {}

Client::~Client() {
    close();
}

MxResult<std::shared_ptr<Client>> Client::create(asio::any_io_executor executor, ClientConfig config) {
    auto homeserver = normalised_homeserver(config.homeserver);
    if (!homeserver) return fail(homeserver.error());
    config.homeserver = *homeserver;
    // Has to read config.http before config is moved into the new client.
    auto http = http::HttpClient::create(executor, config.http);
    if (!http) return fail(http.error());
    return std::shared_ptr<Client>(new Client(std::move(config), std::move(http.value())));
}

// Checks only the form of the stored session and asks the server nothing, so a revoked token shows
// up at the first authenticated call. A missing refresh token is accepted.
MxResult<std::shared_ptr<Client>> Client::restore(asio::any_io_executor executor, ClientConfig config,
                                                  Session session) {
    if (!UserId::parse(session.user_id))
        return fail(Error::invalid("the stored session's user id is not valid"));
    if (session.device_id.empty() || session.access_token.empty())
        return fail(Error::invalid("the stored session is incomplete"));
    auto client = create(executor, std::move(config));
    if (!client) return client;
    client.value()->set_session(std::move(session));
    return client;
}

// The destructor calls this as well, so it runs twice for a client that its owner has already
// closed.
void Client::close() {
    changes_.close();
}

std::optional<Session> Client::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void Client::set_session(Session session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

std::optional<UserId> Client::user_id() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    auto id = UserId::parse(session_->user_id);
    if (!id) return std::nullopt;
    return *id;
}

std::string Client::server_name() const {
    auto id = user_id();
    return id ? std::string(id->server_name()) : std::string();
}

std::optional<std::string> Client::access_token() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->access_token;
}

// Takes the request by value so that a secret body can be wiped here once its text exists. The
// text goes into the HTTP request and exchange() does the sending and retrying; what comes back is
// parsed JSON or an error.
asio::awaitable<MxResult<api::json>> Client::call_impl(api::ApiRequest request, CallOptions options) {
    http::HttpRequest base;
    base.secret = request.secret;
    if (request.body) {
        try {
            // Serialising throws on invalid UTF-8, which becomes an ordinary error. The JSON copy
            // of a secret is wiped on that path as well as on the normal one.
            base.body = request.secret ? secret_text(*request.body) : request.body->dump();
        } catch (const api::json::exception&) {
            if (request.secret) crypto::wipe(*request.body);
            co_return fail(Error::invalid("the request holds text that is not valid UTF-8"));
        }
        if (request.secret) crypto::wipe(*request.body);
        base.headers.push_back({"Content-Type", "application/json"});
    }
    auto answer = co_await exchange(request, std::move(base), options);
    if (!answer) co_return fail(std::move(answer.error()));
    // An answer without content counts as an empty object, so calls that return nothing still
    // succeed.
    if (answer->body.empty()) co_return api::json::object();
    auto body = api::json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) co_return fail(Error::transport(ErrorKind::Decode, "the answer is not JSON"));
    co_return body;
}

// Repeats the request until it succeeds, fails for good or runs out of retries. The request is
// held by reference across suspensions, so the caller must keep it alive until the await ends.
asio::awaitable<MxResult<http::HttpResponse>> Client::exchange(const api::ApiRequest& request,
                                                               http::HttpRequest base, CallOptions options) {
    // Each attempt's copy is wiped by the HTTP client; this one when the call is done.
    struct Wiped {
        http::HttpRequest& r;
        ~Wiped() {
            if (r.secret) crypto::wipe(r.body);
        }
    } wiped{base};
    const RetryPolicy policy = options.rate_limit.value_or(config_.rate_limit);
    int retries = 0;
    bool refreshed = false;
    base.method = request.method;
    base.url = config_.homeserver + request.target();
    // A request's own limit replaces the one already in base; without it, a value set by the
    // caller, such as the zero for media, stays.
    if (request.timeout) base.timeout = request.timeout;
    const size_t fixed_headers = base.headers.size();

    for (;;) {
        // perform() consumes its request, so each round works on a copy and base stays intact for
        // the next.
        http::HttpRequest attempt = base;
        std::string token;
        if (request.authenticated) {
            // Read again on each round, so a repeat after a refresh carries the new token.
            auto current = access_token();
            if (!current) co_return fail(Error::invalid("not signed in"));
            token = *current;
            attempt.headers.resize(fixed_headers);
            attempt.headers.push_back({"Authorization", "Bearer " + token});
        }
        auto answer = co_await http_->perform(std::move(attempt));
        if (!answer) co_return fail(std::move(answer.error()));
        if (success(answer->status)) co_return std::move(answer.value());

        Error error = error_from_answer(answer->status, answer->body, answer->header("retry-after"));
        if (request.authenticated && error.is("M_UNKNOWN_TOKEN")) {
            // Refreshing is tried only for a soft logout and at most once per call, so a server
            // that refuses the new token too cannot keep the loop going. The refused token is
            // passed along so that refresh_tokens() can tell whether another request has already
            // replaced it.
            if (error.soft_logout && !refreshed && co_await refresh_tokens(token)) {
                refreshed = true;
                continue;
            }
            changes_.publish({SessionChange::Kind::UnknownToken, error.soft_logout});
        }
        // With max_retries at 3, up to four rate-limited attempts are made. A wait longer than
        // max_wait is not shortened: if the server asks for 10 s and the limit is 5 s, the error
        // is returned at once.
        if (error.is("M_LIMIT_EXCEEDED") && retries < policy.max_retries) {
            auto wait = error.retry_after_ms ? http::Millis(*error.retry_after_ms) : policy.default_wait;
            if (wait <= policy.max_wait) {
                ++retries;
                asio::steady_timer timer(co_await asio::this_coro::executor, wait);
                boost::system::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (ec) co_return fail(Error::transport(ErrorKind::Cancelled, "request cancelled"));
                continue;
            }
        }
        co_return fail(std::move(error));
    }
}

// An expired access token with a refresh token: trade it in once, then the request is repeated.
asio::awaitable<bool> Client::refresh_tokens(const std::string& refused_token) {
    std::string refresh_token;
    {
        // The lock ends with this block, before the await: the coroutine may resume on another
        // thread, and access_token() takes the same mutex.
        std::lock_guard lock(mutex_);
        if (!session_ || !session_->refresh_token) co_return false;
        // Another request has already refreshed: just retry with the new token.
        if (session_->access_token != refused_token) co_return true;
        refresh_token = *session_->refresh_token;
    }
    // Built in its own statement: GCC 12 mishandles aggregate temporaries inside a co_await expression.
    const api::ApiRequest refresh = api::Refresh{refresh_token}.request();
    auto answer = co_await call_impl(refresh, CallOptions());
    if (!answer) co_return false;
    auto tokens = api::read_answer<api::RefreshResponse>(*answer);
    if (!tokens) co_return false;
    {
        std::lock_guard lock(mutex_);
        // A sign-out may have cleared the session during the wait; the new tokens are then dropped
        // and do not revive it.
        if (!session_) co_return false;
        session_->access_token = tokens->access_token;
        // The server may leave out a new refresh token, in which case the old one remains in use.
        if (tokens->refresh_token) session_->refresh_token = tokens->refresh_token;
    }
    // Published after the tokens are stored and the lock is released, so a listener that reads
    // session() gets the new pair.
    changes_.publish({SessionChange::Kind::TokensRefreshed});
    co_return true;
}

}  // namespace drelt::matrix
