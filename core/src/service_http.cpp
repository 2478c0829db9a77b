// Helper-service HTTPS on libcurl's easy interface. A transfer blocks a thread of this module's own
// small pool, never an async worker: the awaiting coroutine hops there and back.
#include "drelt/core/service_http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <mutex>

#include "drelt/core/lib.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;

namespace {

// A transfer holds its thread from start to end, so four run at once and a fifth waits in the
// pool's queue.
asio::thread_pool& transfer_pool() {
    static asio::thread_pool pool(4);
    return pool;
}

// The global set-up has to be complete before a handle is made, and several pool threads may get
// here together: call_once lets one do it while the others wait.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    const ServiceRequest* request;
    ServiceReply* reply;
    int fd = -1;  // the body's file when the request streams into one
    std::uint64_t received = 0;
    bool too_large = false;
    bool write_failed = false;
};

// A return value other than `n` makes curl break off with a write error, and the flags tell
// perform() which cause it was. The limit is checked before the chunk is kept: with max_body 65536
// and 65000 received, 1000 more would make 66000, so the whole chunk is refused, while exactly
// 65536 passes. A max_body of 0 means no limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* ptr) {
    auto* t = static_cast<Transfer*>(ptr);
    std::size_t n = size * count;
    if (t->request->max_body && t->received + n > t->request->max_body) {
        t->too_large = true;
        return 0;  // ends the transfer
    }
    t->received += n;
    if (t->fd < 0) {
        t->reply->body.append(data, n);
        return n;
    }
    // A write may take only part of the chunk, so the loop goes on from `done`; a call interrupted
    // by a signal is simply repeated.
    for (std::size_t done = 0; done < n;) {
        ssize_t w = ::write(t->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            t->write_failed = true;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return n;
}

// The total is 0 as long as curl does not know the size. Returning 0 lets the transfer go on;
// another value could end it.
int on_progress(void* ptr, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(ptr);
    if (t->request->progress)
        t->request->progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
    return 0;
}

// Adds the built-in authorities to the roots curl has already loaded.
CURLcode add_roots(CURL*, void* ssl_ctx, void* roots_ptr) {
    auto* roots = static_cast<const std::vector<std::string>*>(roots_ptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& pem : *roots) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) return CURLE_OUT_OF_MEMORY;
        // One string may hold several certificates, so it is read until no further one is found.
        // The store takes its own reference, which is why each certificate is freed here.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);  // a duplicate of a system root is harmless
            X509_free(cert);
        }
        BIO_free(bio);
    }
    return CURLE_OK;
}

class CurlServiceClient final : public ServiceClient {
public:
    CurlServiceClient(std::chrono::seconds timeout, std::vector<std::string> roots)
        : timeout_(timeout), roots_(std::move(roots)) {}

    asio::awaitable<Result<ServiceReply, std::string>> send(ServiceRequest request) override {
        // The transfer runs on the pool; this coroutine resumes on its own executor afterwards. (The
        // optional: what co_spawn hands back must be default-constructible.)
        using Reply = std::optional<Result<ServiceReply, std::string>>;
        // The coroutine reads its captures through the closure object, so `transfer` must stay in
        // this frame until the await below is over. It uses `this` as well, so the client has to
        // outlive the send.
        auto transfer = [this, request = std::move(request)]() -> asio::awaitable<Reply> {
            co_return perform(request);
        };
        Reply reply = co_await asio::co_spawn(transfer_pool(), transfer(), asio::use_awaitable);
        co_return std::move(*reply);
    }

private:
    Result<ServiceReply, std::string> perform(const ServiceRequest& r) const {
        global_init();
        CURL* curl = curl_easy_init();
        if (!curl) return fail(std::string("curl не создался"));
        curl_slist* headers = nullptr;
        bool typed = false;
        for (const auto& h : r.headers) {
            headers = curl_slist_append(headers, h.c_str());
            typed = typed || strncasecmp(h.c_str(), "content-type:", 13) == 0;
        }
        // Without this, curl labels every body it sends as a form.
        if (!typed) headers = curl_slist_append(headers, "Content-Type:");
        // curl keeps pointers to this buffer, the header list and `transfer` without copying them,
        // so they must last until the handle is cleaned up.
        char error[CURL_ERROR_SIZE] = {};
        ServiceReply reply;
        Transfer transfer{&r, &reply};
        if (!r.into.empty()) {
            transfer.fd = ::open(r.into.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (transfer.fd < 0) {
                curl_slist_free_all(headers);
                curl_easy_cleanup(curl);
                return fail("файл не открылся: " + std::string(std::strerror(errno)));
            }
        }
        curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
        // The token travels with these requests: never over plain HTTP, never to a redirect.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (r.method != "GET") {
            // curl does not copy the body either; `r` keeps it alive through the call. The
            // explicit size lets a body with zero bytes go out whole. This option alone would make
            // the request a POST, and CUSTOMREQUEST above puts the wanted method in its place.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        if (r.progress) {
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        }
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // Bounds the whole transfer, connecting included; the 15 seconds below bound the
        // connecting alone.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
        // Transfers run on several threads, where curl's use of signals for timeouts would disturb
        // the process.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "drelt");
        if (!roots_.empty()) {
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, add_roots);
            curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &roots_);
        }
        CURLcode code = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // curl gives -1 for a length the server did not state, so 0 here means either unknown or
        // empty.
        reply.announced_length = length > 0 ? static_cast<std::uint64_t>(length) : 0;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        // The close counts as part of writing, since a file system may report a delayed write
        // error only now.
        bool closed = transfer.fd < 0 || ::close(transfer.fd) == 0;
        // Our own causes come first, because curl's code for them would say only that writing
        // failed. An HTTP status such as 404 is no failure at this level: the reply goes back and
        // the caller judges its status.
        if (transfer.too_large) return fail(std::string("ответ больше предела"));
        if (transfer.write_failed || !closed) return fail(std::string("файл не записался"));
        if (code != CURLE_OK) return fail(std::string(*error ? error : curl_easy_strerror(code)));
        return reply;
    }

    std::chrono::seconds timeout_;
    std::vector<std::string> roots_;
};

}  // namespace

// If the extra roots cannot be had, no client is made at all, and the caller gets the reason.
Result<std::shared_ptr<ServiceClient>, std::string> service_client(std::chrono::seconds timeout) {
    auto roots = extra_roots();
    if (!roots) return fail(roots.error());
    return std::shared_ptr<ServiceClient>(std::make_shared<CurlServiceClient>(timeout, std::move(*roots)));
}

}  // namespace drelt::core::lib
