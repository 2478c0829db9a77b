// The media fetch's library over the Matrix layer's client and store.
#include "drelt/core/media/media_library.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "drelt/core/base/lib.hpp"
#include "drelt/core/chat/open_context.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/matrix/http/http_client.hpp"
#include "drelt/matrix/ids.hpp"
#include "drelt/matrix/room/members.hpp"
#include "drelt/matrix/send_queue/attachments.hpp"
#include "drelt/matrix/timeline/media_loader.hpp"
#include "drelt/matrix/timeline/timeline.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Wall-clock time, not a steady clock: the value goes into the store with cached media, and a
// steady clock's readings mean nothing after a restart.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Rebuilds the JSON shape that parse_media_source reads, with "file" for encrypted sources and
// "url" for plain ones, because the loader takes a source as JSON.
json source_json(const MediaSource& source) {
    if (source.encrypted) return json{{"file", source.encrypted->raw}};
    return json{{"url", source.url}};
}

std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the file for its owner alone and refuses a symbolic link as the last part of the path.
// Short writes are continued, interrupted ones repeated, and a failure on close counts as a failed
// write.
Status write_private(const fs::path& file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(std::string("файл не создался"));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail(std::string("файл не записался"));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(std::string("файл не записался"));
    return Status{};
}

}  // namespace

MatrixMediaLibrary::MatrixMediaLibrary(std::shared_ptr<MatrixAccount> account, MediaLibrarySettings settings)
    : account_(std::move(account)), settings_(std::move(settings)) {}

std::string MatrixMediaLibrary::homeserver() const {
    return account_->mx()->homeserver();
}

std::optional<std::string> MatrixMediaLibrary::access_token() const {
    return account_->access_token();
}

// Wraps the account's own HTTP client, so requests in parts share it and differ by their timeout.
std::shared_ptr<ServiceClient> MatrixMediaLibrary::parts_client() {
    return client_over(account_->mx()->http(), parts_timeout);
}

Result<std::optional<std::string>, std::string> MatrixMediaLibrary::cached(const MediaSource& source) {
    // Placeholders live in the same table; only the own-echo road may read them.
    if (is_send_queue_placeholder(source.url)) return std::optional<std::string>{};
    // The store looks entries up by address, the same key that keep writes under. A miss comes
    // back as an empty optional and a failing store as an error, and callers treat the two
    // differently: a miss leads to a download, an error ends the attempt.
    auto got = account_->store()->media().get(source.url, now_ms());
    if (!got) return fail(matrix::store::describe(got.error()));
    return std::move(*got);
}

// Gives a fresh name but does not create the file. The process id separates running processes, the
// counter separates calls within one, and the random number guards against names left by an
// earlier process with the same id.
fs::path MatrixMediaLibrary::scratch_file() const {
    static std::atomic<std::uint64_t> counter{0};
    fs::path dir = settings_.scratch.empty() ? data_dir() / "cache" / "media" : settings_.scratch;
    std::error_code ec;
    // Errors are passed over here: if the folder is unusable, opening the file in it fails and is
    // reported there.
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms::owner_all, ec);
    std::random_device rd;
    return dir / ("dl-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
                  std::to_string(rd()));
}

void MatrixMediaLibrary::keep(const MediaSource& source, const fs::path& plain) {
    std::error_code ec;
    auto size = fs::file_size(plain, ec);
    // Larger files stay out of the cache, and are not read into memory just to be turned down.
    if (ec || size > settings_.keep_up_to) return;
    auto bytes = read_whole(plain);
    if (!bytes) return;
    // A cache that cannot be written only costs a download next time.
    auto& media = account_->store()->media();
    // Eviction runs only after a successful put, for only then has the cache grown. Its own result
    // is dropped, since the file has already been delivered.
    if (media.put(source.url, *bytes, now_ms())) (void)media.evict_to(settings_.cache_bytes);
}

// Common path of both downloads: cache, then request, then decryption, then keeping the result.
// Both callers deal with placeholders beforehand. On success into holds plain bytes, and the limit
// is whatever the caller can take.
asio::awaitable<Status> MatrixMediaLibrary::fetch_into(const MediaSource& source, const fs::path& into,
                                                       std::uint64_t limit) {
    std::error_code ec;
    auto hit = cached(source);
    if (!hit) co_return fail(hit.error());
    if (*hit) {
        // The cache is shared by callers with different limits, so a file stored by a download to
        // disk may be too large for one into memory.
        if ((*hit)->size() > limit) co_return fail(std::string("больше предела"));
        co_return write_private(into, **hit);
    }
    auto uri = parse_content_uri(source.url);
    if (!uri) co_return fail(std::string("адрес медиа не по грамматике Matrix"));
    auto token = access_token();
    if (!token) co_return fail(std::string("нет токена"));

    // Encrypted bytes land beside the target and become plain only once their digest checked.
    fs::path raw = source.encrypted ? scratch_file() : into;
    matrix::http::HttpRequest request;
    request.url = download_address(homeserver(), *uri);
    request.headers.push_back({"Authorization", "Bearer " + *token});
    request.download_file = raw;
    request.max_body = limit;
    // The HTTP layer counts in its own Millis unit, so the shared timeout is converted here.
    request.timeout = std::chrono::duration_cast<matrix::http::Millis>(parts_timeout);
    auto http = account_->mx()->http();
    auto answer = co_await http->perform(std::move(request));
    // Clears up after a failed request. With a plain source raw is the target and one removal is
    // enough; with an encrypted one both paths have to go.
    auto drop = [&] {
        fs::remove(raw, ec);
        if (raw != into) fs::remove(into, ec);
    };
    if (!answer) {
        drop();
        co_return fail(answer.error().describe());
    }
    // The client has written the body to raw whatever the status, so an error page would otherwise
    // stay there as if it were the media.
    if (answer->status < 200 || answer->status > 299) {
        drop();
        co_return fail("статус " + std::to_string(answer->status));
    }
    // The HTTP client created this file, so access is narrowed to the owner afterwards;
    // write_private sets it on creation instead.
    fs::permissions(raw, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (source.encrypted) {
        Status plain = decrypt_attachment_file(*source.encrypted, raw, into);
        // The ciphertext is removed before the result is looked at, so no scratch file stays
        // behind on either outcome.
        fs::remove(raw, ec);
        if (!plain) {
            fs::remove(into, ec);
            co_return plain;
        }
    }
    // Comes after decryption and reads into, not raw. The cache thereby holds plain bytes under
    // the address, which is what lets cached hand them out directly.
    keep(source, into);
    co_return Status{};
}

asio::awaitable<Result<std::string, std::string>> MatrixMediaLibrary::download(const MediaSource& source) {
    if (is_send_queue_placeholder(source.url)) {
        // Reached only on the own echo's road (lib::fetch_road refused every other placeholder).
        matrix::timeline::MediaLoader loader(account_->mx(), *account_->store(), nullptr);
        matrix::timeline::FetchOptions options;
        options.own_echo = true;
        // The loader must be told that this is the own echo; source_json gives it the placeholder
        // together with the key data, if there is any.
        auto got = co_await loader.fetch(source_json(source), options);
        if (!got) co_return fail(got.error().describe());
        co_return std::move(*got);
    }
    // Even a download meant for memory goes through a scratch file, because fetch_into works on
    // files. An encrypted source uses two: this one for the plain bytes and another, with the next
    // counter value, for the ciphertext.
    fs::path file = scratch_file();
    Status fetched = co_await fetch_into(source, file, max_media_bytes);
    if (!fetched) co_return fail(fetched.error());
    auto bytes = read_whole(file);
    std::error_code ec;
    // Removed before the read is checked, so the plain bytes do not stay on disk even if reading
    // failed.
    fs::remove(file, ec);
    if (!bytes) co_return fail(std::string("файл не прочитался"));
    co_return std::move(*bytes);
}

// A placeholder's bytes come through memory from download and are then written out. Other sources
// go directly to the target under the larger max_file_bytes.
asio::awaitable<Status> MatrixMediaLibrary::download_to_file(const MediaSource& source, const fs::path& into) {
    if (is_send_queue_placeholder(source.url)) {
        auto bytes = co_await download(source);
        if (!bytes) co_return fail(bytes.error());
        co_return write_private(into, *bytes);
    }
    co_return co_await fetch_into(source, into, max_file_bytes);
}

asio::awaitable<Result<std::string, std::string>> MatrixMediaLibrary::thumbnail(const ContentUri& uri) {
    matrix::timeline::MediaLoader loader(account_->mx(), *account_->store(), nullptr,
                                         {.max_cache_bytes = settings_.cache_bytes, .now_ms = {}});
    // Puts back the address that parse_content_uri took apart, since the loader expects it whole.
    auto got = co_await loader.thumbnail("mxc://" + uri.server + "/" + uri.media_id);
    if (!got) co_return fail(got.error().describe());
    co_return std::move(*got);
}

// Returns an empty MediaUse when nobody is signed in or the client is not a Matrix account;
// fetch_media reads the null library as not signed in.
asio::awaitable<MediaUse> media_use(std::shared_ptr<Core> core) {
    MediaUse use;
    auto client = co_await core->client();
    if (!client) co_return use;
    auto account = std::dynamic_pointer_cast<MatrixAccount>(*client);
    if (!account) co_return use;
    use.library = std::make_shared<MatrixMediaLibrary>(std::move(account));
    // The context holds only a bare pointer to what use.library owns. Keep the MediaUse alive
    // until a fetch with this context has ended, not just a copy of ctx.
    use.ctx.library = use.library.get();
    co_return use;
}

namespace {

// The member's picture address in the room as the local store holds it; none for someone who is not in the
// room or has no picture.
Result<std::optional<std::string>, std::string> member_picture(MatrixAccount& account,
                                                               const std::string& room,
                                                               const std::string& user) {
    auto stored = account.store()->state().state(room, "m.room.member", user);
    if (!stored) return fail(matrix::store::describe(stored.error()));
    // No stored member event is an ordinary answer, not an error: there is simply no picture to
    // show.
    if (!*stored) return std::optional<std::string>{};
    // With exceptions switched off, damaged JSON gives a discarded value instead of throwing
    // through the coroutine that called.
    auto member = matrix::room::member_from_event(json::parse(**stored, nullptr, false));
    using matrix::room::Membership;
    // Someone who left or was banned may still have a picture in the stored event, so the
    // membership is tested along with the address.
    if (!member || (member->membership != Membership::join && member->membership != Membership::invite) ||
        member->avatar_url.empty())
        return std::optional<std::string>{};
    return std::optional<std::string>(std::move(member->avatar_url));
}

}  // namespace

// Three answers are possible: a data URL, an empty optional for a member without a picture, and an
// error. Callers should not treat the second as a failure.
asio::awaitable<Result<std::optional<std::string>, std::string>> face(std::shared_ptr<Core> core, std::string user) {
    std::shared_ptr<MatrixAccount> account;
    // The account is taken before the room is opened, but its absence is reported only after the
    // room and the user id have been checked, so those errors come first.
    if (auto client = co_await core->client()) account = std::dynamic_pointer_cast<MatrixAccount>(*client);
    std::optional<std::string> mxc;
    {
        // Only the member lookup holds the open chat; the picture loads without it.
        auto open = co_await core->open_room();
        if (!open) co_return fail(open.error());
        auto id = matrix::UserId::parse(user);
        if (!id) co_return fail(id.error().describe());
        if (!account) co_return fail(std::string(not_signed_in));
        auto picture = member_picture(*account, (*open)->room, id->str());
        if (!picture) co_return fail(std::move(picture.error()));
        mxc = std::move(*picture);
    }
    // Having no picture ends here as success, before any library is made or anything is fetched.
    if (!mxc) co_return std::optional<std::string>{};
    MediaUse use = co_await media_use(core);
    if (!use.library) co_return fail(std::string(not_signed_in));
    auto url = co_await avatar_data_url(use.library.get(), std::move(*mxc));
    if (!url) co_return fail(url.error());
    co_return std::optional<std::string>(std::move(*url));
}

// Finds out whether a placeholder really belongs to a message this user is sending. In doubt the
// answer is received, which fetch_road refuses for placeholders. The source is held by reference,
// so it must outlive the await.
asio::awaitable<MediaOrigin> media_origin(std::shared_ptr<Core> core, const json& src) {
    auto source = parse_media_source(src);
    // Ordinary addresses are settled without touching the open chat, since origin matters to
    // fetch_road only for placeholders.
    if (!source || !is_send_queue_placeholder(source->url)) co_return MediaOrigin::received;
    auto slot = co_await core->chat_slot();
    auto& open = slot.slot();
    if (!open || !open->timeline) co_return MediaOrigin::received;
    for (const auto& item : open->timeline->items()) {
        const auto* ev = item.event();
        // Both conditions are needed: an own message that the server has already returned is no
        // longer a local echo, and a message from someone else must not open the local store.
        if (!ev || !ev->is_own || !ev->is_local_echo()) continue;
        // The address has to match one of the placeholders in that very message; merely having
        // some message in the queue is not enough.
        for (const auto& p : matrix::send_queue::placeholders_in(ev->content))
            if (p == source->url) co_return MediaOrigin::own_echo;
    }
    co_return MediaOrigin::received;
}

}  // namespace drelt::core::lib
