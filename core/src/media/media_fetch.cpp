// The media fetch and its variants.
#include "drelt/core/media/media_fetch.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "drelt/core/base/journal.hpp"
#include "drelt/matrix/crypto/attachment.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
using journal::write;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* not_signed_in_text = "ещё не вошли";
constexpr const char* not_arrived = "картинка не пришла";

// The journal's words for why an encrypted file did not open.
std::string decryption_text(const matrix::crypto::Error& e) {
    switch (e.code) {
        case matrix::crypto::ErrorCode::BadSignature:
            return "сумма файла не сошлась";
        case matrix::crypto::ErrorCode::Io:
            return "файл не записался: " + e.message;
        default:
            return "ключ файла не в том виде: " + e.message;
    }
}

// Whole kilobytes, rounded down: 1536 bytes read as 1 and anything below 1024 as 0. Good for the
// journal only.
std::string kb(std::size_t bytes) {
    return std::to_string(bytes / 1024) + " КБ";
}

// The parts road: the library's cache first, then the authenticated download address.
asio::awaitable<Result<std::string, std::string>> fetch_in_parts(FetchContext& ctx, const MediaSource& source,
                                                                 const FetchProgressFn& progress) {
    // The answer has three cases: an error, an empty optional for a miss, and the bytes. A hit
    // goes out without decryption, so a library has to keep plain bytes in its cache, as
    // MatrixMediaLibrary does by storing the file after it was decrypted.
    auto hit = ctx.library->cached(source);
    if (!hit) co_return fail(hit.error());
    if (*hit) co_return std::move(**hit);

    auto uri = parse_content_uri(source.url);
    if (!uri) co_return fail(std::string("адрес без сервера или медиа"));
    auto token = ctx.library->access_token();
    if (!token || token->empty()) co_return fail(std::string("нет токена"));
    // A client set in the context goes before the library's own.
    std::shared_ptr<ServiceClient> client = ctx.parts ? ctx.parts : ctx.library->parts_client();
    if (!client) co_return fail(std::string("нет клиента для частей"));
    // Progress is reported by the client while the body arrives. The body is held in memory here,
    // hence max_media_bytes and not the larger road's max_file_bytes.
    ServiceRequest request{
        .method = "GET",
        .url = download_address(ctx.library->homeserver(), *uri),
        .headers = {"Authorization: Bearer " + *token},
        .progress = progress,
        .max_body = max_media_bytes,
    };
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return fail(reply.error());
    // Only a 2xx body is the file; a redirect's or an error's body is not.
    if (reply->status < 200 || reply->status > 299) co_return fail("статус " + std::to_string(reply->status));
    write(false,
          std::string("файл частями: длина от сервера ") + (reply->announced_length ? "есть" : "не сказана"));
    // The body of an encrypted file is still ciphertext at this point, and decrypt_attachment
    // turns a digest mismatch into an error.
    if (source.encrypted) co_return decrypt_attachment(*source.encrypted, reply->body);
    co_return std::move(reply->body);
}

// The antivirus step: an error "danger:" and the threat, or success. Without bytes (a file too large
// for the service) only a cached verdict can refuse it.
asio::awaitable<Status> verdict_step(FetchContext& ctx, const MediaSource& source, const std::string* bytes) {
    // The context may bring its own checker; otherwise the one shared by the process is used.
    scan::Checker& checker = ctx.checker ? *ctx.checker : scan::process_checker();
    const std::string key = source.verdict_key();
    std::optional<scan::ScanVerdict> verdict = checker.cached_verdict(key);
    // The service is asked only when no verdict is cached and the bytes are at hand. With a null
    // pointer the step ends with the cache lookup.
    if (!verdict && bytes) verdict = co_await checker.check_file(key, *bytes, ctx.library->access_token());
    // Only an infected verdict refuses the file; no verdict, or one of another kind, lets it pass.
    // Callers search for the "danger:" prefix at position 0, so it must stay at the front of the
    // text.
    if (verdict && verdict->kind == scan::ScanVerdict::Kind::infected)
        co_return fail("danger:" + verdict->threat);
    co_return Status{};
}

std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reports through ec and leaves it untouched on success, so the caller has to pass a cleared one.
void write_private(const fs::path& file, std::string_view bytes, std::error_code& ec) {
    // Mode 0600 lets only the owner read a newly created file; a file that already exists keeps
    // its mode and is emptied. O_NOFOLLOW makes the open fail if the last part of the path is a
    // symbolic link.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return;
    }
    while (!bytes.empty()) {
        // write may take fewer bytes than it was given, so the loop drops what was written and
        // goes on with the rest. If 10 bytes are offered and 4 taken, the next round offers 6.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // A signal that came before anything was written is no failure; the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close, which may overwrite it.
            ec = std::error_code(errno, std::generic_category());
            ::close(fd);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Some file systems report a failed write only on close, so its result counts as well.
    if (::close(fd) != 0) ec = std::error_code(errno, std::generic_category());
}

// The parts road into a file: encrypted bytes land beside it and are decrypted after their digest checks.
asio::awaitable<Status> fetch_in_parts_to_file(FetchContext& ctx, const MediaSource& source,
                                               const FetchProgressFn& progress, const fs::path& into) {
    auto hit = ctx.library->cached(source);
    if (!hit) co_return fail(hit.error());
    // Cached bytes are already plain and go straight into the target, with no request and no
    // decryption.
    if (*hit) {
        std::error_code ec;
        write_private(into, **hit, ec);
        if (ec) co_return fail(ec.message());
        co_return Status{};
    }
    auto uri = parse_content_uri(source.url);
    if (!uri) co_return fail(std::string("адрес без сервера или медиа"));
    auto token = ctx.library->access_token();
    if (!token || token->empty()) co_return fail(std::string("нет токена"));
    std::shared_ptr<ServiceClient> client = ctx.parts ? ctx.parts : ctx.library->parts_client();
    if (!client) co_return fail(std::string("нет клиента для частей"));
    // For a plain source raw and into are the same path, so the download itself produces the
    // finished file. For an encrypted one ciphertext goes to a neighbour with ".enc" added, and
    // the target is left for the decrypted bytes.
    fs::path raw = source.encrypted ? fs::path(into.string() + ".enc") : into;
    ServiceRequest request{
        .method = "GET",
        .url = download_address(ctx.library->homeserver(), *uri),
        .headers = {"Authorization: Bearer " + *token},
        .progress = progress,
        .max_body = max_file_bytes,
        .into = raw,
    };
    auto reply = co_await client->send(std::move(request));
    std::error_code ignored;
    // A failed request may leave part of a file, and an error status leaves an error page in it.
    // Removing raw clears both; for a plain source that removes the target itself, which leaves
    // the way free for the caller's second attempt.
    if (!reply || reply->status < 200 || reply->status > 299) {
        fs::remove(raw, ignored);
        co_return fail(reply ? "статус " + std::to_string(reply->status) : reply.error());
    }
    write(false,
          std::string("файл частями: длина от сервера ") + (reply->announced_length ? "есть" : "не сказана"));
    if (!source.encrypted) co_return Status{};
    Status plain = decrypt_attachment_file(*source.encrypted, raw, into);
    // The ciphertext has served its purpose whether or not decryption worked.
    fs::remove(raw, ignored);
    // A failed decryption may have written part of the target, and it must not be mistaken for a
    // finished file.
    if (!plain) fs::remove(into, ignored);
    co_return plain;
}

}  // namespace

Result<std::string, std::string> decrypt_attachment(const EncryptedFile& file, std::string_view encrypted) {
    auto plain = matrix::crypto::decrypt_attachment(
        matrix::crypto::Bytes(reinterpret_cast<const std::uint8_t*>(encrypted.data()), encrypted.size()),
        file.raw);
    if (!plain) return fail(decryption_text(plain.error()));
    std::string out(plain->begin(), plain->end());
    // The decrypted buffer is wiped once its contents are copied out. OPENSSL_cleanse is used
    // because a plain memset before the buffer is freed could be optimised away. The returned
    // string is a second copy and is not wiped.
    OPENSSL_cleanse(plain->data(), plain->size());
    return out;
}

// Brings the bytes into memory in a fixed order: choose the road, fetch, check the size, ask for
// the verdict. Details of a failed fetch go to the journal and the caller gets one general text;
// only a refusal by verdict_step passes through with its own words.
asio::awaitable<Result<std::string, std::string>> fetch_media(FetchContext ctx, MediaSource source,
                                                              MediaOrigin origin, std::string label,
                                                              FetchProgressFn progress) {
    if (!ctx.library) co_return fail(std::string(not_signed_in_text));
    // Nothing but the own echo's placeholder and grammatical addresses may shape a request.
    auto road = fetch_road(source, origin);
    if (!road) {
        write(true, label + " не пришла: " + road.error());
        co_return fail(std::string(not_arrived));
    }
    std::optional<std::string> bytes;
    // The parts road exists for the sake of progress, so it is tried only when someone listens and
    // the bytes come from the server. Its failure is not final: bytes stays empty and the
    // library's download below takes over.
    if (progress && *road == FetchRoad::server) {
        auto parts = co_await fetch_in_parts(ctx, source, progress);
        if (parts)
            bytes = std::move(*parts);
        else
            write(true, label + " частями не пришла, качаю через движок");
    }
    if (!bytes) {
        auto whole = co_await ctx.library->download(source);
        if (!whole) {
            write(true, label + " не пришла: " + whole.error());
            co_return fail(std::string(not_arrived));
        }
        // This limit is checked here for the library's download; on the parts road the request
        // already carries it as max_body.
        if (whole->size() > max_media_bytes) {
            write(true, label + " не пришла: больше предела");
            co_return fail(std::string(not_arrived));
        }
        bytes = std::move(*whole);
    }
    write(false, label + " пришла: " + kb(bytes->size()));
    // Bytes from the local store are the user's own upload on its way out, so they skip the
    // antivirus step.
    if (*road == FetchRoad::local_store) co_return std::move(*bytes);

    Status checked = co_await verdict_step(ctx, source, &*bytes);
    if (!checked) co_return fail(checked.error());
    co_return std::move(*bytes);
}

// The same steps as fetch_media, but the bytes go to a file, which allows sizes that should not be
// held in memory. On success into holds plain bytes; a failed download or a refusal by the verdict
// removes it.
asio::awaitable<Status> fetch_media_to_file(FetchContext ctx, MediaSource source, MediaOrigin origin,
                                            std::string label, fs::path into, FetchProgressFn progress) {
    if (!ctx.library) co_return fail(std::string(not_signed_in_text));
    auto road = fetch_road(source, origin);
    if (!road) {
        write(true, label + " не пришла: " + road.error());
        co_return fail(std::string(not_arrived));
    }
    std::error_code ec;
    bool have = false;
    // As in fetch_media, a failure here leaves have false and the library downloads the file anew.
    if (progress && *road == FetchRoad::server) {
        Status parts = co_await fetch_in_parts_to_file(ctx, source, progress, into);
        if (parts)
            have = true;
        else
            write(true, label + " частями не пришла, качаю через движок");
    }
    if (!have) {
        // The library overwrites into, so whatever the parts road left there does not mix with the
        // new bytes.
        Status whole = co_await ctx.library->download_to_file(source, into);
        if (!whole) {
            fs::remove(into, ec);
            write(true, label + " не пришла: " + whole.error());
            co_return fail(std::string(not_arrived));
        }
        fs::permissions(into, fs::perms::owner_read | fs::perms::owner_write, ec);
    }
    // The size is taken from the finished file, since neither road reports it; it also decides
    // below whether the file can be scanned.
    auto size = fs::file_size(into, ec);
    if (ec) {
        write(true, label + " не пришла: " + ec.message());
        co_return fail(std::string(not_arrived));
    }
    write(false, label + " пришла: " + kb(size));
    if (*road == FetchRoad::local_store) co_return Status{};
    // The service takes at most 64 MiB; a larger file cannot be decided and is let through, as in memory.
    std::optional<std::string> bytes;
    // A file over the limit, or one that cannot be read back, leaves bytes empty. verdict_step
    // then gets a null pointer and goes by the cached verdict alone.
    if (size <= scan::max_scan_bytes) bytes = read_whole(into);
    Status checked = co_await verdict_step(ctx, source, bytes ? &*bytes : nullptr);
    if (!checked) {
        // A refused file is removed before the error goes out, so the threat does not stay at the
        // path the caller chose.
        fs::remove(into, ec);
        co_return checked;
    }
    co_return Status{};
}

asio::awaitable<Status> download_file_to(FetchContext ctx, json src, MediaOrigin origin, fs::path into,
                                         FetchProgressFn progress) {
    auto source = parse_media_source(src);
    if (!source) co_return fail(std::string("файл не в том виде"));
    co_return co_await fetch_media_to_file(ctx, std::move(*source), origin, "файл к скачиванию",
                                           std::move(into), std::move(progress));
}

// The library is a bare pointer used across an await, so the caller must keep it alive until the
// coroutine ends; face does so through MediaUse.
asio::awaitable<Result<std::string, std::string>> avatar_data_url(MediaLibrary* library, std::string mxc) {
    if (!library) co_return fail(std::string(not_signed_in_text));
    auto uri = parse_content_uri(mxc);
    if (!uri) {
        write(true, "фото чата не пришло: адрес медиа не по грамматике Matrix");
        co_return fail(std::string("фото не пришло"));
    }
    auto bytes = co_await library->thumbnail(*uri);
    if (!bytes) {
        write(true, "фото чата не пришло: " + bytes.error());
        co_return fail(std::string("фото не пришло"));
    }
    write(false, "фото чата пришло: " + kb(bytes->size()));
    co_return image_data_url(std::string_view(*bytes));
}

// Works from one file to another, so the attachment need not pass through memory here. Removing
// either file afterwards is left to the callers, both after success and after failure.
Status decrypt_attachment_file(const EncryptedFile& file, const fs::path& encrypted, const fs::path& plain) {
    auto done = matrix::crypto::decrypt_attachment_file(file.raw, encrypted, plain);
    if (!done) return fail(decryption_text(done.error()));
    return Status{};
}

// Parses the source and hands it to fetch_media, which applies the origin rules; progress is what
// opens the parts road there.
asio::awaitable<Result<std::string, std::string>> download_file(FetchContext ctx, json src,
                                                                MediaOrigin origin,
                                                                FetchProgressFn progress) {
    auto source = parse_media_source(src);
    if (!source) co_return fail(std::string("файл не в том виде"));
    co_return co_await fetch_media(ctx, std::move(*source), origin, "файл к скачиванию", std::move(progress));
}

asio::awaitable<Result<std::string, std::string>> fetch_file(FetchContext ctx, json src, MediaOrigin origin) {
    // An empty progress function counts as false in fetch_media, so this variant skips the parts
    // road and goes directly to the library.
    co_return co_await download_file(ctx, std::move(src), origin, {});
}

asio::awaitable<Result<std::string, std::string>> fetch_voice(FetchContext ctx, json src,
                                                              MediaOrigin origin) {
    auto source = parse_media_source(src);
    if (!source) co_return fail(std::string("голосовое не в том виде"));
    auto got = co_await fetch_media(ctx, std::move(*source), origin, "запись голоса");
    // A refusal over a threat keeps its "danger:" text for the caller, while other errors are
    // replaced by one phrase. The test is for position 0: rfind with start 0 looks nowhere else,
    // so the word further on in a message does not count.
    if (!got && got.error().rfind("danger:", 0) != 0) co_return fail(std::string("Голосовое не пришло"));
    co_return got;
}

}  // namespace drelt::core::lib
