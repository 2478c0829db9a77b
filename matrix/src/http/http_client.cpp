// libcurl's multi-socket interface on an Asio strand: curl tells us which sockets to watch and when
// its timer is due; we wait for those with Asio and hand readiness back to curl. Every curl call
// happens on the strand, so one multi handle serves coroutines on any thread.
#include "drelt/matrix/http/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../completion.hpp"
#include "tls_trust.hpp"

namespace drelt::matrix::http {
namespace {

using Outcome = MxResult<HttpResponse>;
using Handler = detail::Completion<Outcome>;
using Strand = asio::strand<asio::any_io_executor>;

// Shared by all clients in the process: clients created at the same time on several threads wait
// here until the one global initialisation is done.
std::once_flag curl_global;

void ensure_curl_global() {
    std::call_once(curl_global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes ASCII letters only and ignores the locale, so header names compare the same everywhere
// and UTF-8 bytes pass through untouched.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A downloaded file is the user's alone, and a link planted at its name is not followed.
FILE* open_private(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    // On success the FILE owns fd and fclose closes it. On failure ownership stays here, so fd has
    // to be closed by hand.
    FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

// Sorts curl's codes into the kinds callers act on. Certificate and handshake trouble is kept
// apart from plain connection failure, and any code not listed counts as Transport.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            return ErrorKind::Tls;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::Invalid;
        case CURLE_READ_ERROR:
            return ErrorKind::File;
        default:
            return ErrorKind::Transport;
    }
}

}  // namespace

// The watch state of one descriptor that curl uses. The sockets map and the pending waits share
// ownership, so a Socket can outlive its map entry until its last wait handler has run.
struct Socket {
    Socket(const Strand& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
    ~Socket() {
        // curl owns the file descriptor and closes it itself.
        if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    // The latest CURL_POLL_ value curl asked for. It is replaced as a whole, not merged with the
    // one before.
    int want = 0;
    // True while a wait in that direction is outstanding. arm checks these flags so that one
    // direction does not get two waits at once.
    bool reading = false;
    bool writing = false;
    // Set by forget. A handler that was already queued sees it and leaves the descriptor alone,
    // since the number may by then belong to another socket.
    bool removed = false;
};

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe_secret(HttpRequest& r) {
    if (r.secret) OPENSSL_cleanse(r.body.data(), r.body.size());
}

// Everything one request needs while curl works on it. curl holds raw pointers to this object, its
// error buffer, its header list and the request body, so it lives behind a unique_ptr and does not
// move. Take the easy handle out of the multi handle before destroying it.
struct Transfer {
    uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpRequest request;
    HttpResponse response;
    Handler handler;
    FILE* upload = nullptr;
    FILE* download = nullptr;
    // Stays true after the file is closed and download is null again, which lets outcome_of tell a
    // written file from a body that never came.
    bool download_opened = false;
    bool download_failed = false;
    bool too_large = false;
    bool cut = false;  // the body was read as far as keep_first allows
    // Counts bytes as curl delivers them, so with decompression on, the limits apply to the
    // unpacked size.
    uint64_t received = 0;
    Progress last_up, last_down;
    char error_text[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
        if (upload) std::fclose(upload);
        if (download) std::fclose(download);
        // Only once curl holds no pointer into it.
        wipe_secret(request);
    }
};

// The part of the client that curl and Asio call back into. Its maps and curl handles are touched
// on the strand, while the atomics are also used from other threads. Timer and socket waits hold
// it weakly, so an idle client can go away with waits pending. A request in flight holds it
// strongly through its coroutine.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    Impl(asio::any_io_executor executor, HttpSettings s, std::shared_ptr<TrustStore> t)
        : strand(asio::make_strand(executor)), timer(strand), settings(std::move(s)), trust(std::move(t)) {}
    ~Impl() { close(); }

    Strand strand;
    asio::steady_timer timer;
    HttpSettings settings;
    std::shared_ptr<TrustStore> trust;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers;
    // Atomic because transfer() draws ids on the caller's thread, before anything is posted to the
    // strand.
    std::atomic<uint64_t> next_id{1};
    std::atomic<uint64_t> connections_opened{0};
    std::atomic<uint64_t> requests_completed{0};

    // curl keeps a raw pointer to this object for its callbacks, so the multi handle must be gone
    // before the object is. The destructor sees to that through close().
    bool open() {
        multi = curl_multi_init();
        if (!multi) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // Bounds the cache of connections kept open for reuse, not the number of requests running
        // at once.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 32L);
        return true;
    }

    void close() {
        // A null multi marks the client as closed or never opened. This makes a second close() do
        // nothing, as when the destructor follows an explicit close.
        if (!multi) return;
        timer.cancel();
        auto pending = std::move(transfers);
        // A moved-from map is only valid, not certainly empty, hence the clear. Emptying the
        // member before any handler is called means that a late cancel finds nothing to complete a
        // second time.
        transfers.clear();
        for (auto& [id, t] : pending) {
            curl_multi_remove_handle(multi, t->easy);
            complete(std::move(t),
                     fail(Error::transport(ErrorKind::Cancelled, "the HTTP client was closed")));
        }
        // Cleaning up closes the cached connections, which calls on_close_socket and so forget.
        // The sockets map is therefore cleared after this and not before.
        curl_multi_cleanup(multi);
        multi = nullptr;
        sockets.clear();
    }

    // The run time is shutting down: its threads have stopped, so nothing will complete again. The
    // transfers go with their handlers, uncalled, as the run time's own pending operations do; the
    // coroutines waiting in them are destroyed and let go of this client.
    void abandon() {
        auto gone = std::move(transfers);
        transfers.clear();
        for (auto& [id, t] : gone)
            if (multi) curl_multi_remove_handle(multi, t->easy);
    }

    // --- curl's callbacks ---

    static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
        auto* self = static_cast<Impl*>(self_ptr);
        // curl no longer wants this descriptor watched. It may still keep the connection open for
        // reuse, so the watch ends but the descriptor is not closed.
        if (what == CURL_POLL_REMOVE) {
            self->forget(fd);
            return 0;
        }
        auto& socket = self->sockets[fd];
        if (!socket) socket = std::make_shared<Socket>(self->strand, fd);
        socket->want = what;
        self->arm(socket);
        return 0;
    }

    // Keeps the one timer curl asks for: a new time-out replaces the old one and a negative value
    // means none. Even a time-out of 0 goes through the timer, because curl must not be called
    // again from inside its own callback.
    static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        self->timer.cancel();
        if (timeout_ms < 0) return 0;
        self->timer.expires_after(Millis(timeout_ms));
        self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            auto me = weak.lock();
            if (ec || !me || !me->multi) return;
            me->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // curl comes here for a new socket but not when it reuses a connection, so the counter shows
    // how well connections are shared. SOCK_CLOEXEC keeps the socket from passing to programs the
    // process starts.
    static curl_socket_t on_open_socket(void* self_ptr, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Impl*>(self_ptr);
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd >= 0) ++self->connections_opened;
        return fd < 0 ? CURL_SOCKET_BAD : fd;
    }

    static int on_close_socket(void* self_ptr, curl_socket_t fd) {
        // Asio has to let go of the descriptor before it is closed. The kernel may hand the same
        // number to the next socket at once, which would then meet the old registration.
        static_cast<Impl*>(self_ptr)->forget(fd);
        return ::close(fd);
    }

    // Called once for each header line. Names are stored in lower case, which HttpResponse::header
    // relies on, and lines without a colon, such as the blank one ending the block, are skipped.
    static size_t on_header(char* data, size_t size, size_t count, void* transfer_ptr) {
        auto* t = static_cast<Transfer*>(transfer_ptr);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            t->response.headers.clear();  // a new answer, e.g. after "100 Continue"
            return size * count;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return size * count;
        auto value = line.substr(colon + 1);
        auto start = value.find_first_not_of(" \t");
        auto end = value.find_last_not_of(" \t\r\n");
        // Trims the blanks and the line end: "Content-Type:  text/html\r\n" is stored as
        // "content-type" with "text/html". A value of nothing but blanks becomes empty.
        value = start == std::string_view::npos ? std::string_view() : value.substr(start, end - start + 1);
        t->response.headers.push_back({lower(std::string(line.substr(0, colon))), std::string(value)});
        return size * count;
    }

    // Takes the next piece of the body. Returning less than n makes curl stop with
    // CURLE_WRITE_ERROR, so a flag is set before each such return and outcome_of reads from it
    // what really happened. The max_body limit is tested first and wins over keep_first.
    static size_t on_body(char* data, size_t size, size_t count, void* transfer_ptr) {
        auto* t = static_cast<Transfer*>(transfer_ptr);
        size_t n = size * count;
        t->received += n;
        if (t->request.max_body && t->received > t->request.max_body) {
            t->too_large = true;
            return 0;
        }
        if (t->request.keep_first && t->received > t->request.keep_first) {
            // With keep_first at 100 and 90 bytes received, a piece of 30 brings the count to 120,
            // so over is 20 and 10 bytes are appended. A body of exactly 100 bytes does not come
            // here and ends normally.
            size_t over = static_cast<size_t>(t->received - t->request.keep_first);
            t->response.body.append(data, n - over);
            t->cut = true;
            return 0;
        }
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // Only a 2xx body goes to the file. An error answer stays in memory, where the caller can
        // read its text, and does not end up as the downloaded content.
        bool to_file = !t->request.download_file.empty() && status >= 200 && status < 300;
        if (!to_file) {
            t->response.body.append(data, n);
            return n;
        }
        // The file is opened with the first piece of a successful body, so an answer that fails
        // earlier does not truncate a file already there.
        if (!t->download) {
            t->download = open_private(t->request.download_file);
            t->download_opened = true;
            if (!t->download) {
                t->download_failed = true;
                return 0;
            }
        }
        if (std::fwrite(data, 1, n, t->download) != n) {
            t->download_failed = true;
            return 0;
        }
        return n;
    }

    static size_t on_read(char* buffer, size_t size, size_t count, void* transfer_ptr) {
        auto* t = static_cast<Transfer*>(transfer_ptr);
        size_t n = std::fread(buffer, 1, size * count, t->upload);
        // fread returns 0 both at the end of the file and on failure. curl takes 0 as the end of
        // the body, so a failed read has to abort explicitly.
        if (n == 0 && std::ferror(t->upload)) return CURL_READFUNC_ABORT;
        return n;
    }

    // curl calls this often, also when nothing has moved, so a callback runs only if its numbers
    // changed. The callbacks run on the strand inside a curl call: a slow one holds up every
    // transfer of this client. A total of 0 means the size is not known.
    static int on_progress(void* transfer_ptr, curl_off_t down_total, curl_off_t down_now,
                           curl_off_t up_total, curl_off_t up_now) {
        auto* t = static_cast<Transfer*>(transfer_ptr);
        Progress down{static_cast<uint64_t>(down_now), static_cast<uint64_t>(down_total)};
        Progress up{static_cast<uint64_t>(up_now), static_cast<uint64_t>(up_total)};
        if (t->request.download_progress &&
            (down.done != t->last_down.done || down.total != t->last_down.total)) {
            t->last_down = down;
            t->request.download_progress(down);
        }
        if (t->request.upload_progress && (up.done != t->last_up.done || up.total != t->last_up.total)) {
            t->last_up = up;
            t->request.upload_progress(up);
        }
        return 0;
    }

    // curl calls this while setting up a TLS connection, before the handshake, which is the moment
    // to put in the authorities. The pointer is borrowed from Impl::trust, which outlives the
    // multi handle.
    static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* trust_ptr) {
        static_cast<TrustStore*>(trust_ptr)->apply(static_cast<SSL_CTX*>(ssl_ctx));
        return CURLE_OK;
    }

    // --- socket readiness ---

    void forget(curl_socket_t fd) {
        auto it = sockets.find(fd);
        // One descriptor can come here twice, first when curl stops watching it and again when
        // curl closes it. The second call finds no entry.
        if (it == sockets.end()) return;
        it->second->removed = true;
        // release() cancels the outstanding waits and hands the descriptor back without closing
        // it. Their handlers still run, with an error.
        if (it->second->descriptor.is_open()) it->second->descriptor.release();
        sockets.erase(it);
    }

    // Asio's reactor is edge-triggered while curl may leave data unread; a zero-time poll before each
    // wait makes readiness level-triggered so no transfer stalls.
    void arm(const std::shared_ptr<Socket>& socket) {
        if (socket->removed) return;
        short events = 0;
        // Asks only for directions that curl wants and that have no wait yet. If curl wants both
        // and a read wait is outstanding, only POLLOUT is added.
        if ((socket->want & CURL_POLL_IN) && !socket->reading) events |= POLLIN;
        if ((socket->want & CURL_POLL_OUT) && !socket->writing) events |= POLLOUT;
        if (!events) return;
        pollfd p{socket->fd, events, 0};
        int ready = ::poll(&p, 1, 0) > 0 ? p.revents : 0;
        // An error or hang-up counts as ready in either direction, so that curl gets to look at
        // the socket and report the failure.
        if (events & POLLIN) watch(socket, true, ready & (POLLIN | POLLERR | POLLHUP));
        if (events & POLLOUT) watch(socket, false, ready & (POLLOUT | POLLERR | POLLHUP));
    }

    void watch(const std::shared_ptr<Socket>& socket, bool read, bool ready_now) {
        (read ? socket->reading : socket->writing) = true;
        // The handler clears its flag first, so that arm can start a new wait afterwards. It holds
        // the Socket strongly but the client weakly. Each wait fires once, so after curl has acted
        // the socket is armed again; if curl dropped it meanwhile, arm sees removed and stops.
        auto done = [weak = weak_from_this(), socket, read](boost::system::error_code ec) {
            (read ? socket->reading : socket->writing) = false;
            auto me = weak.lock();
            if (ec || !me || !me->multi || socket->removed) return;
            me->act(socket->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            me->arm(socket);
        };
        // Posted even when the socket is ready, because arm may be running inside on_socket, where
        // calling curl again is not allowed.
        if (ready_now)
            asio::post(strand, [done]() mutable { done({}); });
        else
            socket->descriptor.async_wait(
                read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                asio::bind_executor(strand, std::move(done)));
    }

    // Timer and socket events both enter curl here. One call can finish several transfers,
    // including ones on other sockets, so finished ones are collected after each call.
    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        collect_finished();
    }

    // --- transfers ---

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Transfer* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            // Copied now because the message belongs to curl and is no longer valid once the
            // handle is removed below.
            CURLcode code = msg->data.result;
            auto it = transfers.find(raw->id);
            if (it == transfers.end()) continue;
            auto t = std::move(it->second);
            transfers.erase(it);
            // The handle must leave the multi handle before complete() destroys the transfer and
            // cleans it up.
            curl_multi_remove_handle(multi, t->easy);
            auto outcome = outcome_of(*t, code);
            complete(std::move(t), std::move(outcome));
        }
    }

    Outcome outcome_of(Transfer& t, CURLcode code) {
        if (t.download) {
            // Closed before anything is judged: buffered bytes may reach the disk only now, so a
            // full disk can first show up here.
            if (std::fclose(t.download) != 0) t.download_failed = true;
            t.download = nullptr;
        }
        // on_body stopped this transfer on purpose because it had enough, so the error it provoked
        // is a success.
        if (code == CURLE_WRITE_ERROR && t.cut) code = CURLE_OK;
        if (code != CURLE_OK) {
            if (!t.request.download_file.empty()) std::filesystem::remove(t.request.download_file);
            // Our own reasons come before curl's text, which would only report a failed write for
            // them.
            if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
                return fail(Error::transport(ErrorKind::Transport, too_large_text));
            if (t.download_failed)
                return fail(
                    Error::transport(ErrorKind::File, "cannot write " + t.request.download_file.string()));
            // The error buffer tells more than the general text for the code, but curl does not
            // fill it for every failure.
            std::string text = t.error_text[0] ? t.error_text : curl_easy_strerror(code);
            return fail(Error::transport(kind_of(code), text));
        }
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
        long version = 0;
        curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
        // 2 stands for HTTP/2 and 10 for HTTP/1.0; any other version is reported as 11.
        t.response.http_version = version == CURL_HTTP_VERSION_2_0   ? 2
                                  : version == CURL_HTTP_VERSION_1_0 ? 10
                                                                     : 11;
        bool success = t.response.status >= 200 && t.response.status < 300;
        if (success && !t.request.download_file.empty() && !t.download_opened && t.request.method != "HEAD") {
            // An empty body still makes an (empty) file.
            FILE* f = open_private(t.request.download_file);
            if (!f)
                return fail(
                    Error::transport(ErrorKind::File, "cannot write " + t.request.download_file.string()));
            std::fclose(f);
        }
        // With a successful code, this flag can only come from the fclose at the top.
        if (t.download_failed) {
            std::filesystem::remove(t.request.download_file);
            return fail(
                Error::transport(ErrorKind::File, "cannot write " + t.request.download_file.string()));
        }
        // Counts answers with any HTTP status, 404 as well as 200. The failures returned above are
        // not counted.
        ++requests_completed;
        return std::move(t.response);
    }

    void complete(std::unique_ptr<Transfer> t, Outcome outcome) {
        // The handler is taken out first because resetting the transfer destroys it together with
        // the files, the header list and the request. Callers must already have taken the transfer
        // out of the map and out of the multi handle.
        Handler handler = std::move(t->handler);
        t.reset();  // frees the easy handle before the caller resumes
        handler(std::move(outcome));
    }

    void cancel(uint64_t id) {
        auto it = transfers.find(id);
        // An id that is not in the map is left alone; a transfer that has just finished was
        // already completed with its own outcome.
        if (it == transfers.end()) return;
        auto t = std::move(it->second);
        transfers.erase(it);
        curl_multi_remove_handle(multi, t->easy);
        if (!t->request.download_file.empty()) std::filesystem::remove(t->request.download_file);
        complete(std::move(t), fail(Error::transport(ErrorKind::Cancelled, "request cancelled")));
    }

    // Translates the request into curl options. On failure it simply returns: whatever was created
    // by then belongs to the Transfer, whose destructor frees it. Redirects are not turned on, so
    // a 3xx answer goes to the caller as it is.
    MxStatus configure(Transfer* t) {
        t->easy = curl_easy_init();
        if (!t->easy) return fail(Error::transport(ErrorKind::Transport, "cannot start an HTTP request"));
        CURL* e = t->easy;
        const HttpRequest& r = t->request;
        curl_easy_setopt(e, CURLOPT_PRIVATE, t);
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        // Limits the schemes curl accepts, so a file: or ftp: address fails instead of being
        // fetched.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
        // Keeps curl from using signals for its time-outs, which would not work in a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        // Only TLS can agree on HTTP/2. Over plain HTTP, waiting to share a connection parks a request
        // behind one the server has not answered, and the parked request's time-out does not run.
        if (lower(r.url.substr(0, 8)) == "https://") curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        if (!settings.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(r.connect_timeout.value_or(settings.connect_timeout).count()));
        // Covers the whole transfer, from connecting to the last byte of the body, so a large
        // download needs a value that fits its size.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(r.timeout.value_or(settings.request_timeout).count()));
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_context);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust.get());
        // curl loads no authorities of its own: the trust store puts in exactly what it holds.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        if (r.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        if (r.upload_progress || r.download_progress) {
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
        }

        // An announced length over the limit is refused before any of the body is read.
        if (r.max_body) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));

        if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (!r.upload_file.empty()) {
            std::error_code ec;
            // The error_code form reports a missing file without throwing. The size is announced
            // to the server before the upload starts.
            auto size = std::filesystem::file_size(r.upload_file, ec);
            t->upload = ec ? nullptr : std::fopen(r.upload_file.c_str(), "rb");
            if (!t->upload)
                return fail(Error::transport(ErrorKind::File, "cannot read " + r.upload_file.string()));
            curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
            curl_easy_setopt(e, CURLOPT_READDATA, t);
            curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (!r.body.empty() || r.method == "POST" || r.method == "PUT") {
            // The size is given explicitly because the body may hold zero bytes. curl does not
            // copy the body: it points into the Transfer's own request, which must stay unchanged
            // until the end. POST and PUT take this branch even with an empty body, so they still
            // announce a length of 0.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
            // The options above make curl send a POST; this replaces the method name alone, for
            // example with PUT.
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        } else if (r.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }

        t->headers = curl_slist_append(t->headers, "Expect:");  // no 100-continue round trip
        for (const auto& h : r.headers) {
            std::string line = h.name + ": " + h.value;
            // A line break inside a value would end the header early and let the rest count as a
            // further header.
            if (line.find_first_of("\r\n") != std::string::npos)
                return fail(Error::invalid("a request header holds a line break"));
            t->headers = curl_slist_append(t->headers, line.c_str());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
        return {};
    }

    void add(HttpRequest request, Handler handler, uint64_t id) {
        // The client may have been closed between the post in transfer() and this call. The
        // request has no Transfer yet to wipe it, so that is done here.
        if (!multi) {
            wipe_secret(request);
            handler(Outcome(fail(Error::transport(ErrorKind::Cancelled, "the HTTP client was closed"))));
            return;
        }
        auto t = std::make_unique<Transfer>();
        t->id = id;
        t->request = std::move(request);
        t->handler = std::move(handler);
        if (auto configured = configure(t.get()); !configured) {
            complete(std::move(t), fail(configured.error()));
            return;
        }
        // Kept aside because t is empty after the move into the map.
        CURL* easy = t->easy;
        transfers.emplace(id, std::move(t));
        // Adding a handle makes curl ask for a time-out through on_timer, and it is the expiry of
        // that timer that sets the transfer going.
        if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
            auto failed = std::move(transfers[id]);
            transfers.erase(id);
            complete(std::move(failed),
                     fail(Error::transport(ErrorKind::Transport, curl_multi_strerror(rc))));
        }
    }
};

namespace {

// The clients of one run time. A waiting request holds its client and the client holds the request's
// handler, so a run time that ends with requests in flight would leave both alive for ever; its shutdown
// abandons them instead.
class LiveClients final : public asio::execution_context::service {
public:
    using key_type = LiveClients;
    // Asio finds the service of a context by this object, so each context gets one LiveClients.
    static inline asio::execution_context::id id;

    explicit LiveClients(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<HttpClient::Impl>& impl) {
        std::lock_guard lock(m_);
        // Entries of clients that are gone are dropped at each add, which keeps the list from
        // growing over a long run.
        std::erase_if(clients_, [](const auto& w) { return w.expired(); });
        clients_.push_back(impl);
    }

private:
    void shutdown() override {
        // Strong references are collected under the lock and used after it is released. abandon()
        // destroys waiting coroutines, and their destructors can run code that must not meet a
        // held mutex.
        std::vector<std::shared_ptr<HttpClient::Impl>> live;
        {
            std::lock_guard lock(m_);
            for (auto& w : clients_)
                if (auto c = w.lock()) live.push_back(std::move(c));
            clients_.clear();
        }
        for (auto& c : live) c->abandon();
    }

    std::mutex m_;
    std::vector<std::weak_ptr<HttpClient::Impl>> clients_;
};

}  // namespace

HttpClient::HttpClient(HttpSettings settings, std::shared_ptr<Impl> impl)
    : settings_(std::move(settings)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
    // The last reference may be dropped on any thread, but curl may only be touched on the strand.
    // The posted function keeps the Impl alive until close() has run.
    asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

MxResult<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor,
                                                         HttpSettings settings) {
    ensure_curl_global();
    auto trust = TrustStore::load(settings.trust);
    if (!trust) return fail(trust.error());
    auto impl = std::make_shared<Impl>(executor, settings, std::move(trust.value()));
    if (!impl->open()) return fail(Error::transport(ErrorKind::Transport, "cannot start the HTTP client"));
    // Registered only once it is open, with the context the executor belongs to, so that the
    // shutdown of that context reaches this client.
    asio::use_service<LiveClients>(asio::query(executor, asio::execution::context)).add(impl);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(impl)));
}

asio::any_io_executor HttpClient::executor() const {
    // Returns the executor beneath the strand, so that a caller's own work does not queue up with
    // curl's.
    return impl_->strand.get_inner_executor();
}

HttpStats HttpClient::stats() const {
    // Two separate loads, so the numbers may be from slightly different moments.
    return {impl_->connections_opened.load(), impl_->requests_completed.load()};
}

// The caller's HttpClient is held from the moment perform() is called until the transfer ends.
asio::awaitable<MxResult<HttpResponse>> HttpClient::perform(HttpRequest request) {
    return transfer(shared_from_this(), std::move(request));
}

// Takes self by value, so the coroutine frame keeps the client alive while it waits. The request
// is passed to the strand, where add() starts it, and the handler resumes the coroutine with the
// outcome.
asio::awaitable<MxResult<HttpResponse>> HttpClient::transfer(std::shared_ptr<HttpClient> self,
                                                             HttpRequest request) {
    auto impl = self->impl_;
    uint64_t id = impl->next_id++;
    auto initiate = [impl, id](auto handler, HttpRequest req) {
        // Has to be read before the handler is moved into the posted function below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Impl>(impl), id](asio::cancellation_type) {
                // A cancellation can arrive on another thread, so it is posted to the strand and
                // names the transfer by its id. The weak pointer means that the slot does not keep
                // the client alive.
                if (auto me = weak.lock()) asio::post(me->strand, [me, id] { me->cancel(id); });
            });
        }
        asio::post(impl->strand,
                   [impl, id, req = std::move(req),
                    h = Handler(std::move(handler), impl->strand.get_inner_executor())]() mutable {
                       impl->add(std::move(req), std::move(h), id);
                   });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
}

asio::awaitable<MxResult<HttpResponse>> HttpClient::head(std::string url, std::optional<Millis> timeout) {
    HttpRequest request;
    request.method = "HEAD";
    request.url = std::move(url);
    request.timeout = timeout;
    return perform(std::move(request));
}

// Searches from the back, so the last of several headers with the same name wins. The name may be
// given in any case: "Retry-After" finds "retry-after". The view points into this response and is
// valid only as long as it is.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    std::string wanted = lower(std::string(name));
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->name == wanted) return std::string_view(it->value);
    return std::nullopt;
}

// Escapes each byte outside the unreserved set, the slash too, so the result fits a single path
// segment or query value. Do not pass a whole URL.
std::string url_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits come first, then the low four: a slash is 0x2F and becomes "%2F".
            // A two-byte UTF-8 letter becomes two such groups.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace drelt::matrix::http
