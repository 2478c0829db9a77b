// Media through the loader against the test homeserver: the cache and its bound, encrypted files
// with their hash checked, placeholders for own echoes only, thumbnails.
#include <zlib.h>

#include "drelt/matrix/timeline/media_loader.hpp"
#include "server_fixture.hpp"

namespace drelt::matrix::testing {
namespace {

// Takes unpadded base64 in either the standard or the URL-safe alphabet. A 32-byte key arrives as
// 43 characters: one '=' makes 44, the buffer gets 33 bytes, and the last resize takes it back to
// 32.
std::string unbase64(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const std::size_t pad = (4 - text.size() % 4) % 4;
    text.append(pad, '=');
    std::string out(text.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock answers -1 for malformed input, which becomes an empty string here.
    // Otherwise its count includes a zero byte for each '=', so the padding added above is
    // subtracted.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
    return out;
}

// The test's own AES-CTR decryption with the hash check, as the encryption machine will give it.
class TestFileDecryptor : public timeline::AttachmentDecryptor {
public:
    // The object must hold hashes, key.k and iv, because operator[] on a const json doesn't create
    // missing keys.
    MxResult<std::string> decrypt(const std::string& cipher, const json& file) override {
        unsigned char digest[32];
        SHA256(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), digest);
        // The hash covers the ciphertext, so a mismatch is found before anything is decrypted. A
        // missing sha256 reads as an empty string and is refused the same way.
        if (base64(digest, 32, false) != file["hashes"].value("sha256", ""))
            return fail(Error::transport(ErrorKind::Decode, "the file does not match its hash"));
        std::string key = unbase64(file["key"]["k"]), iv = unbase64(file["iv"]);
        // CTR is a stream mode: the plain text is as long as the ciphertext, and no padded last
        // block remains to be finalised.
        std::string plain(cipher.size(), '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()));
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size()));
        EVP_CIPHER_CTX_free(ctx);
        return plain;
    }
};

// A plain RGB picture, so the server can make thumbnails of it.
std::string png(std::uint32_t w, std::uint32_t h) {
    // PNG stores its integers with the high byte first; each conversion to char keeps the low
    // eight bits of the shifted value.
    auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string body = type + data;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        // The length counts the data alone, while the checksum covers the type and the data.
        return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
    };
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Each row starts with its filter type, 0 for unfiltered. A 400x200 picture therefore has
        // 200 rows of 1 + 3 * 400 = 1201 bytes before compression.
        raw += '\0';
        for (std::uint32_t x = 0; x < w; ++x) raw += {char(x), char(y), char(x ^ y)};
    }
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    // On entry this is the room available, and compress() overwrites it with the bytes really
    // written, to which the buffer is then cut.
    uLongf size = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    // After width and height: 8 bits per channel, colour type 2 (RGB), then the standard
    // compression and filter methods and no interlacing.
    std::string ihdr = be32(w) + be32(h) + std::string{8, 2, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", packed) +
           chunk("IEND", "");
}

class MediaServerTest : public TimelineServerTest {
protected:
    // ASSERT macros need a function returning void, so a failed upload is recorded with EXPECT and
    // the test goes on with an empty URI.
    std::string upload(Client& client, const std::string& bytes, const std::string& type) {
        auto uri = rt.run(client.upload(bytes, type));
        EXPECT_TRUE(uri) << (uri ? "" : uri.error().describe());
        return uri ? *uri : std::string();
    }
};

TEST_F(MediaServerTest, DownloadWithProgressThenFromTheBoundedCache) {
    auto alice = new_user("mda");
    open_store();
    // Either file fits into the 150,000 bytes given to the loader, but both together, 200,000, do
    // not.
    const std::string a(100'000, 'a'), b(100'000, 'b');
    const std::string ua = upload(*alice, a, "application/octet-stream");
    const std::string ub = upload(*alice, b, "application/octet-stream");
    timeline::MediaLoader loader(alice, *store, nullptr, {.max_cache_bytes = 150'000});

    std::uint64_t last_done = 0;
    int reports = 0;
    timeline::FetchOptions options;
    // The callback writes to locals of this test by reference, so they have to outlive the fetch;
    // rt.run returns only with its result.
    options.progress = [&](http::Progress p) {
        last_done = p.done;
        ++reports;
    };
    auto got = rt.run(loader.fetch({{"url", ua}}, options));
    ASSERT_TRUE(got) << got.error().describe();
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 100,000 bytes.
    EXPECT_TRUE(*got == a);
    EXPECT_GT(reports, 0);
    EXPECT_EQ(last_done, a.size());
    auto cached = store->media().get(ua, 0);
    // Shows that the first file was really cached, so its absence further down means it was
    // evicted and not that it was never stored.
    ASSERT_TRUE(cached.ok() && cached->has_value());

    // A second file pushes the first out: the cache stays within its bound.
    ASSERT_TRUE(rt.run(loader.fetch({{"url", ub}})));
    auto usage = store->media().usage();
    ASSERT_TRUE(usage.ok());
    EXPECT_LE(usage->bytes, 150'000);
    EXPECT_FALSE(store->media().get(ua, 0)->has_value());
    EXPECT_TRUE(store->media().get(ub, 0)->has_value());
}

TEST_F(MediaServerTest, EncryptedFileIsDecryptedOnlyWhenItsHashHolds) {
    auto alice = new_user("mde");
    open_store();
    const std::string plain = "the secret picture " + std::string(5000, 'x');
    TestFileEncryptor encryptor;
    auto blob = encryptor.encrypt_attachment(plain);
    json file = blob.file;
    // The URI is known only after the upload, so it is added to the file description that the
    // encryption step produced.
    file["url"] = upload(*alice, blob.ciphertext, "application/octet-stream");
    timeline::MediaLoader loader(alice, *store, std::make_shared<TestFileDecryptor>());

    // Without the encryption machine nothing is handed out.
    timeline::MediaLoader blind(alice, *store, nullptr);
    EXPECT_FALSE(rt.run(blind.fetch({{"file", file}})));

    // Only the hash in this copy changes; the uploaded bytes stay as they were. The replacement is
    // also 32 bytes long, so it fails by its value and not by its length. Both refusals are tried
    // before the good fetch, whose cached result could otherwise hide them.
    json tampered = file;
    tampered["hashes"]["sha256"] =
        base64(reinterpret_cast<const unsigned char*>("0123456789abcdef0123456789abcdef"), 32, false);
    auto refused = rt.run(loader.fetch({{"file", tampered}}));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(store->media().get(file["url"].get<std::string>(), 0)->has_value());  // nothing cached

    // Both keys present: the encrypted form wins.
    auto got = rt.run(loader.fetch({{"file", file}, {"url", file["url"]}}));
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_TRUE(*got == plain);
}

TEST_F(MediaServerTest, PlaceholdersOnlyForTheOwnEcho) {
    auto alice = new_user("mdp");
    open_store();
    const std::string uri = std::string(send_queue::placeholder_prefix) + "txn-0";
    // The bytes exist only in the local store, under a placeholder URI that was never uploaded.
    ASSERT_TRUE(store->media().put(uri, "queued bytes", 0, store::Retention::pinned).ok());
    timeline::MediaLoader loader(alice, *store, nullptr);
    auto refused = rt.run(loader.fetch({{"url", uri}}));
    ASSERT_FALSE(refused);
    // The refusal comes although the bytes are in the store; the same URI succeeds below once
    // own_echo is set.
    EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
    timeline::FetchOptions own;
    own.own_echo = true;
    auto got = rt.run(loader.fetch({{"url", uri}}, own));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "queued bytes");
}

TEST_F(MediaServerTest, ThumbnailIsASmallCroppedPictureAndCached) {
    auto alice = new_user("mdt");
    open_store();
    const std::string uri = upload(*alice, png(400, 200), "image/png");
    timeline::MediaLoader loader(alice, *store, nullptr);
    auto thumb = rt.run(loader.thumbnail(uri));
    ASSERT_TRUE(thumb) << thumb.error().describe();
    // A PNG header needs 24 bytes to reach the end of the height: 8 of signature, 4 of length, 4
    // of type, then 4 each for width and height. The reads below rely on this.
    ASSERT_GT(thumb->size(), 24u);
    EXPECT_LT(thumb->size(), png(400, 200).size());
    if (thumb->rfind("\x89PNG", 0) == 0) {  // a PNG stays one: its header gives the size
        auto be32 = [&](std::size_t at) {
            // The cast to uint8_t comes first because a plain char may be signed, and a byte such
            // as 0x89 would then spread its sign into the higher bits.
            return (std::uint32_t(std::uint8_t((*thumb)[at])) << 24) |
                   (std::uint32_t(std::uint8_t((*thumb)[at + 1])) << 16) |
                   (std::uint32_t(std::uint8_t((*thumb)[at + 2])) << 8) |
                   std::uint32_t(std::uint8_t((*thumb)[at + 3]));
        };
        // Width is at offset 16 and height at 20. A 400x200 picture merely scaled down would stay
        // twice as wide as high, so equal sides show that it was cropped.
        EXPECT_EQ(be32(16), 96u);
        EXPECT_EQ(be32(20), 96u);
    }
    auto again = rt.run(loader.thumbnail(uri));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *thumb);
}

}  // namespace
}  // namespace drelt::matrix::testing
