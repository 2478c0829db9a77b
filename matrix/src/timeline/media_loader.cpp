/*
 * Gives out the bytes of media files and small thumbnails, from the store's media cache when it
 * can and from the server otherwise. A fetch resolves the source to an address, serves queued
 * uploads straight from the store, then tries the cache, downloads, decrypts if the source is an
 * encrypted file, and caches the result. Cache reads that fail end the request, while failed cache
 * writes are ignored.
 */
#include "drelt/matrix/timeline/media_loader.hpp"

#include <chrono>

#include "drelt/matrix/crypto/attachment.hpp"
#include "drelt/matrix/send_queue/attachments.hpp"

namespace drelt::matrix::timeline {

namespace asio = boost::asio;

namespace {

Error store_failure(const store::StoreError& e) {
    return Error::transport(ErrorKind::File, store::describe(e));
}

}  // namespace

MediaLoader::MediaLoader(std::shared_ptr<Client> client, store::Store& store,
                         std::shared_ptr<AttachmentDecryptor> decryptor, MediaSettings settings)
    : client_(std::move(client)),
      store_(store),
      decryptor_(std::move(decryptor)),
      settings_(std::move(settings)) {}

std::int64_t MediaLoader::now() const {
    // A clock given in the settings replaces the system clock; both count in milliseconds, the
    // unit the cache is handed.
    if (settings_.now_ms) return settings_.now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void MediaLoader::keep(const std::string& key, const std::string& bytes) {
    // A cache that cannot be written only costs a download next time.
    if (store_.media().put(key, bytes, now())) (void)store_.media().evict_to(settings_.max_cache_bytes);
}

asio::awaitable<MxResult<std::string>> MediaLoader::fetch(nlohmann::json source, FetchOptions options) {
    // Points into `source`, which is taken by value and so lives in the coroutine frame across the
    // download.
    const nlohmann::json* file = nullptr;
    std::string url;
    // An encrypted "file" object wins over a plain "url". If it has no url of its own, the outer
    // one is not tried and the source is refused.
    if (source.is_object() && source.contains("file") && source["file"].is_object()) {
        file = &source["file"];
        if ((*file).contains("url") && (*file)["url"].is_string()) url = (*file)["url"];
    } else if (source.is_object() && source.contains("url") && source["url"].is_string()) {
        url = source["url"];
    }
    if (url.empty()) co_return fail(Error::invalid("not a media source"));

    // This branch has to come before the general cache lookup, which would otherwise return the
    // queued bytes for the same address without asking about own_echo.
    if (send_queue::is_placeholder(url)) {
        // Only the echo that holds it may read a queued file; anyone can write such an address.
        if (!options.own_echo) co_return fail(Error::invalid("not a media address of the server"));
        auto queued = store_.media().get(url, now());
        if (!queued) co_return fail(store_failure(queued.error()));
        // Absence is an error here and does not lead to a download, unlike a miss further down.
        if (!*queued) co_return fail(Error::transport(ErrorKind::File, "the queued file is gone"));
        co_return std::move(**queued);
    }

    // An encrypted file's plain bytes are kept under its key too: the same upload may be named with another.
    const std::string name = file ? crypto::encrypted_file_name(*file) : url;
    auto cached = store_.media().get(name, now());
    if (!cached) co_return fail(store_failure(cached.error()));
    // The outer result tells whether the read worked, the inner optional whether the entry exists.
    // A hit on an encrypted file needs no decryptor, as the stored bytes are already plain.
    if (*cached) co_return std::move(**cached);

    auto uri = MxcUri::parse(url);
    if (!uri) co_return fail(std::move(uri.error()));
    auto downloaded = co_await client_->download(*uri, options.progress);
    if (!downloaded) co_return fail(std::move(downloaded.error()));
    std::string bytes = std::move(downloaded->bytes);
    if (file) {
        if (!decryptor_) co_return fail(Error::invalid("encrypted media needs the encryption machine"));
        auto plain = decryptor_->decrypt(bytes, *file);
        if (!plain) co_return fail(std::move(plain.error()));
        bytes = std::move(*plain);
    }
    // Reached only after a successful download and decryption, so a failed attempt leaves nothing
    // in the cache.
    keep(name, bytes);
    co_return bytes;
}

asio::awaitable<MxResult<std::string>> MediaLoader::thumbnail(std::string mxc) {
    // The suffix keeps the thumbnail apart from the full file, which is cached under the bare
    // address. Its size and method must match the spec below, or old entries would be served for a
    // new size.
    const std::string key = mxc + "#thumbnail-96x96-crop";
    auto cached = store_.media().get(key, now());
    if (!cached) co_return fail(store_failure(cached.error()));
    if (*cached) co_return std::move(**cached);
    auto uri = MxcUri::parse(mxc);
    if (!uri) co_return fail(std::move(uri.error()));
    api::ThumbnailSpec spec{96, 96, "crop", false};
    auto got = co_await client_->thumbnail(*uri, spec);
    if (!got) co_return fail(std::move(got.error()));
    // Must run before the bytes are moved into the answer.
    keep(key, got->bytes);
    co_return std::move(got->bytes);
}

}  // namespace drelt::matrix::timeline
