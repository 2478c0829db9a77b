// The media fetch and its variants.
#include "drelt/core/media_fetch.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "drelt/core/journal.hpp"

namespace drelt::core::lib {

namespace asio = boost::asio;
using journal::write;
using nlohmann::json;

namespace {

constexpr const char* not_signed_in_text = "ещё не вошли";
constexpr const char* not_arrived = "картинка не пришла";

// Whole kilobytes, rounded down: 2047 bytes read as 1, and anything under 1024 as 0.
std::string kb(std::size_t bytes) {
    return std::to_string(bytes / 1024) + " КБ";
}

// The parts road: the library's cache first, then the authenticated download address.
asio::awaitable<Result<std::string, std::string>> fetch_in_parts(FetchContext& ctx, const MediaSource& source,
                                                                 const FetchProgressFn& progress) {
    // The result has two layers: an error means the cache could not be asked, an empty optional
    // means the file is not in it. A hit is returned as it stands, without the decryption below.
    auto hit = ctx.library->cached(source);
    if (!hit) co_return fail(hit.error());
    if (*hit) co_return std::move(**hit);

    auto uri = parse_content_uri(source.verdict_key());
    if (!uri) co_return fail(std::string("адрес без сервера или медиа"));
    auto token = ctx.library->access_token();
    // The token check comes before any client is made, since the request is an authenticated one.
    if (!token || token->empty()) co_return fail(std::string("нет токена"));
    std::shared_ptr<ServiceClient> client = ctx.parts;
    // A client supplied in the context is preferred; otherwise one is made for this fetch with the
    // timeout for parts.
    if (!client) {
        auto made = service_client(parts_timeout);
        if (!made) co_return fail(made.error());
        client = *made;
    }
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
    // The body of an encrypted file is still ciphertext here, and a failed digest or decryption
    // fails this road like a network error.
    if (source.encrypted) co_return decrypt_attachment(*source.encrypted, reply->body);
    co_return std::move(reply->body);
}

}  // namespace

// Decodes both the ordinary and the URL alphabet, with or without padding. Any other character,
// white space included, makes the whole text invalid.
std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+' || c == '-')
            v = 62;
        else if (c == '/' || c == '_')
            v = 63;
        else
            return std::nullopt;
        // Each character adds six bits, and a byte is taken out as soon as eight are waiting.
        // "TWE=" loses its padding, gives 18 bits, yields the two bytes "Ma" and leaves two bits
        // over. Older bits shifted out of the top of acc have already been used.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Two or three characters in the last group leave four or two bits, which are ignored. A
    // single one leaves six, too few for a byte, so "TWFuT" is refused.
    if (bits >= 6) return std::nullopt;  // a lone sixth of a byte
    return out;
}

// Checks the form of the key material, then the digest of the ciphertext, and only then decrypts.
Result<std::string, std::string> decrypt_attachment(const EncryptedFile& file, std::string_view encrypted) {
    auto key = base64_decode(file.key);
    auto iv = base64_decode(file.iv);
    auto want = base64_decode(file.sha256);
    // The lengths must be checked first: OpenSSL reads 32 key bytes and 16 counter bytes through
    // bare pointers, and the comparison below reads a full digest.
    if (!key || key->size() != 32 || !iv || iv->size() != 16 || !want || want->size() != SHA256_DIGEST_LENGTH)
        return fail(std::string("ключ файла не в том виде"));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(encrypted.data()), encrypted.size(), digest);
    // Counter mode has no integrity check of its own, so altered bytes would decrypt to altered
    // content without an error. This comparison is what detects them.
    if (CRYPTO_memcmp(digest, want->data(), SHA256_DIGEST_LENGTH) != 0)
        return fail(std::string("сумма файла не сошлась"));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Counter mode does not pad, so the plain text is exactly as long as the ciphertext and the
    // buffer needs no trimming.
    std::string plain(encrypted.size(), '\0');
    int n = 0, tail = 0;
    // The chain stops at the first step that fails, and a context that could not be allocated
    // counts as such a step.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key->data()),
                                 reinterpret_cast<const unsigned char*>(iv->data())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                                reinterpret_cast<const unsigned char*>(encrypted.data()),
                                static_cast<int>(encrypted.size())) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
    // The decoded key is wiped before the result is looked at, so it happens on failure as well.
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return fail(std::string("файл не расшифровался"));
    return plain;
}

// Gets the bytes by one of two roads and checks them before handing them over. Causes are written
// to the journal under the label, while the caller mostly sees one general text. The exception is
// an error starting with "danger:", which carries the threat name.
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
    // The parts road serves to show progress, so it is tried only when someone listens and the
    // file is on the server. Its failure is not final: bytes stays empty and the ordinary download
    // follows.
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
        // This road sets no limit on the request, so the size is checked after the download. The
        // parts road passes the same limit along with its request.
        if (whole->size() > max_media_bytes) {
            write(true, label + " не пришла: больше предела");
            co_return fail(std::string(not_arrived));
        }
        bytes = std::move(*whole);
    }
    write(false, label + " пришла: " + kb(bytes->size()));
    // Content from the local store is returned without a virus check.
    if (*road == FetchRoad::local_store) co_return std::move(*bytes);

    scan::Checker& checker = ctx.checker ? *ctx.checker : scan::process_checker();
    const std::string& key = source.verdict_key();
    // The cache is asked first although check_file would ask it too: a hit here saves copying the
    // whole content and fetching the token.
    std::optional<scan::ScanVerdict> verdict = checker.cached_verdict(key);
    // The bytes are copied, not moved, because they are still needed as the result.
    if (!verdict) verdict = co_await checker.check_file(key, *bytes, ctx.library->access_token());
    // Only an infected verdict withholds the file; an unknown one lets it through.
    if (verdict->kind == scan::ScanVerdict::Kind::infected) co_return fail("danger:" + verdict->threat);
    co_return std::move(*bytes);
}

asio::awaitable<Result<std::string, std::string>> download_file(FetchContext ctx, json src,
                                                                MediaOrigin origin,
                                                                FetchProgressFn progress) {
    auto source = parse_media_source(src);
    if (!source) co_return fail(std::string("файл не в том виде"));
    co_return co_await fetch_media(ctx, std::move(*source), origin, "файл к скачиванию", std::move(progress));
}

asio::awaitable<Result<std::string, std::string>> fetch_file(FetchContext ctx, json src, MediaOrigin origin) {
    // The empty progress callback means that fetch_media skips the parts road.
    co_return co_await download_file(ctx, std::move(src), origin, {});
}

asio::awaitable<Result<std::string, std::string>> fetch_voice(FetchContext ctx, json src,
                                                              MediaOrigin origin) {
    auto source = parse_media_source(src);
    if (!source) co_return fail(std::string("голосовое не в том виде"));
    auto got = co_await fetch_media(ctx, std::move(*source), origin, "запись голоса");
    // All failures but a found threat become one text about the voice message. The "danger:" error
    // passes unchanged, so the caller can still recognise it by its prefix and read the threat.
    if (!got && got.error().rfind("danger:", 0) != 0) co_return fail(std::string("Голосовое не пришло"));
    co_return got;
}

}  // namespace drelt::core::lib
