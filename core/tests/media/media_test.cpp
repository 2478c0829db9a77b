// Data URLs, content addresses and media sources.
#include "drelt/core/media/media.hpp"

#include <gtest/gtest.h>

namespace drelt::core::lib {
namespace {

using nlohmann::json;

// Takes ints because values such as 0x89 may not fit a signed char in a braced list. Appending one
// by one also keeps zero bytes, at which a plain literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Cuts out what lies between "data:", five characters, and the first semicolon: in
// "data:image/png;base64," the semicolon is at 14, so nine characters from 5 give "image/png".
std::string type_of(const std::string& url) {
    auto semi = url.find(';');
    return url.substr(5, semi - 5);
}

struct TypeCase {
    const char* what;
    std::string input;
    const char* type;
};

// JPEG is also the fallback, so input that is too short or unknown gets the same answer as a real
// JPEG. The WebP mark at bytes 8 to 11 counts only from 13 bytes on, and the first eight bytes
// aren't looked at.
TEST(DataUrl, ImageTypeFromLeadingBytes) {
    const TypeCase cases[] = {
        {"empty", "", "image/jpeg"},
        {"three bytes of PNG", bytes({0x89, 'P', 'N'}), "image/jpeg"},
        {"PNG", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A}), "image/png"},
        {"GIF", "GIF89a..", "image/gif"},
        {"WebP of 12 bytes", "RIFF\x01\x02\x03\x04WEBP", "image/jpeg"},
        {"WebP of 13 bytes", "RIFF\x01\x02\x03\x04WEBPV", "image/webp"},
        {"WEBP after any 8 bytes", "XXXXXXXXWEBPV", "image/webp"},
        {"JPEG", bytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
        {"unknown", "hello world", "image/jpeg"},
    };
    for (const auto& c : cases) EXPECT_EQ(type_of(image_data_url(c.input)), c.type) << c.what;
}

// MP4 is the fallback here. An MPEG frame starts with 0xFF and a second byte whose top three bits
// are set: 0xE0 is the lowest that passes, and 0xDF fails.
TEST(DataUrl, SoundTypeFromLeadingBytes) {
    // The MP4 inputs state their length because they start with zero bytes and would otherwise
    // become empty strings. Their literals are split after \x20 because a hex escape takes in all
    // hex digits that follow, and the "f" of "ftyp" is one.
    const TypeCase cases[] = {
        {"empty", "", "audio/mp4"},
        {"one byte", "O", "audio/mp4"},
        {"MP4",
         std::string("\0\0\0\x20"
                     "ftypM4A ",
                     12),
         "audio/mp4"},
        {"ftyp in 8 bytes",
         std::string("\0\0\0\x20"
                     "ftyp",
                     8),
         "audio/mp4"},
        {"Ogg", "OggS\0\x02", "audio/ogg"},
        {"WAV", "RIFF\x10\0\0\0WAVEfmt ", "audio/wav"},
        {"other RIFF", "RIFF\x10\0\0\0AVI LIST", "audio/wav"},
        {"FLAC", "fLaC\0\0\0\x22", "audio/flac"},
        {"ID3", "ID3\x04", "audio/mpeg"},
        {"frame sync of 2 bytes", bytes({0xFF, 0xF3}), "audio/mpeg"},
        {"frame sync boundary", bytes({0xFF, 0xE0}), "audio/mpeg"},
        {"below frame sync", bytes({0xFF, 0xDF}), "audio/mp4"},
        {"unknown", "plain text", "audio/mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(type_of(audio_data_url(c.input)), c.type) << c.what;
}

TEST(DataUrl, VideoTypeFromLeadingBytes) {
    // WebM needs all four leading bytes; with three of them the answer falls back to MP4.
    EXPECT_EQ(type_of(video_data_url(bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F}))), "video/webm");
    EXPECT_EQ(type_of(video_data_url(bytes({0x1A, 0x45, 0xDF}))), "video/mp4");
    EXPECT_EQ(type_of(video_data_url(std::string("\0\0\0\x18"
                                                 "ftypmp42",
                                                 12))),
              "video/mp4");
}

// A default string_view has a null data pointer and length 0, so detection and encoding must both
// cope with having no bytes at all.
TEST(DataUrl, EmptyInputGivesDefaultTypeAndNoPayload) {
    EXPECT_EQ(image_data_url(std::string_view{}), "data:image/jpeg;base64,");
    EXPECT_EQ(audio_data_url(std::string_view{}), "data:audio/mp4;base64,");
    EXPECT_EQ(video_data_url(std::string_view{}), "data:video/mp4;base64,");
}

TEST(DataUrl, Base64IsStandardWithPaddingAndNoLineBreaks) {
    // One byte leaves two padding signs, two bytes leave one, and four bytes make a full group
    // plus a padded one.
    EXPECT_EQ(image_data_url(std::string_view("f")), "data:image/jpeg;base64,Zg==");
    EXPECT_EQ(image_data_url(std::string_view("fo")), "data:image/jpeg;base64,Zm8=");
    EXPECT_EQ(image_data_url(std::string_view("foob")), "data:image/jpeg;base64,Zm9vYg==");
    // Bytes that need "+" and "/" in the standard alphabet.
    EXPECT_EQ(image_data_url(bytes({0xFB, 0xFF, 0xBF, 0x00})), "data:image/jpeg;base64,+/+/AA==");
    std::string big(100000, 'x');
    std::string url = image_data_url(big);
    EXPECT_EQ(url.find('\n'), std::string::npos);
    // Each started group of three bytes takes four characters: (100000 + 2) / 3 is 33334 groups,
    // so 133336 characters follow the prefix.
    EXPECT_EQ(url.size(), std::string("data:image/jpeg;base64,").size() + 4 * ((big.size() + 2) / 3));
}

TEST(ContentUri, DownloadAddressIsBuiltFromTheCheckedParts) {
    // The port is part of the server name and must survive the split at the slash.
    auto uri = parse_content_uri("mxc://example.org:8448/AbC_1");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->server, "example.org:8448");
    EXPECT_EQ(uri->media_id, "AbC_1");
    // Both trailing slashes of the base address are dropped, so the path starts with exactly one.
    EXPECT_EQ(download_address("https://hs.example//", *uri),
              "https://hs.example/_matrix/client/v1/media/download/example.org:8448/AbC_1");
}

// Key, IV and hash are the same on each call and only the address varies, so a test can change one
// field and know that it alone made the difference.
json encrypted_file(const std::string& url) {
    return {
        {"url", url},
        {"key", {{"kty", "oct"}, {"alg", "A256CTR"}, {"k", "qcHVMSgYg-71CauWBezXI5qkaRb0LuIy-Wx5kIaHMIA"}}},
        {"iv", "X85+XgHN+HEAAAAAAAAAAA"},
        {"hashes", {{"sha256", "5qG4fFnbbVdlAB1Q72JDKwCagV6Dbkx9uds4rSak37c"}}},
        {"v", "v2"}};
}

TEST(MediaSource, FileWinsOverUrlAndGivesTheVerdictKey) {
    auto both =
        parse_media_source({{"url", "mxc://a.org/plain"}, {"file", encrypted_file("mxc://b.org/enc")}});
    ASSERT_TRUE(both);
    ASSERT_TRUE(both->encrypted);
    // An encrypted file's key is its address with a digest of its key, IV and hash: the same upload with
    // another key is another file, and the key itself is nowhere in it.
    const std::string key = both->verdict_key();
    EXPECT_TRUE(key.starts_with("mxc://b.org/enc#")) << key;
    EXPECT_EQ(key.size(), std::string("mxc://b.org/enc#").size() + 64);
    EXPECT_EQ(key.find("qcHVMSgYg"), std::string::npos);
    // Parsing the same object again must give the same key, or a stored verdict would not be
    // found.
    EXPECT_EQ(parse_media_source({{"file", encrypted_file("mxc://b.org/enc")}})->verdict_key(), key);
    json other = encrypted_file("mxc://b.org/enc");
    other["key"]["k"] = "AAAAMSgYg-71CauWBezXI5qkaRb0LuIy-Wx5kIaHMIA";
    EXPECT_NE(parse_media_source({{"file", other}})->verdict_key(), key);
    // Starts from a fresh object, so that the IV is the only change and the altered key from above
    // doesn't hide its effect.
    other = encrypted_file("mxc://b.org/enc");
    other["iv"] = "AAAAXgHN+HEAAAAAAAAAAA";
    EXPECT_NE(parse_media_source({{"file", other}})->verdict_key(), key);

    // Unknown members are ignored, and without a "file" the address alone is the verdict key.
    auto plain = parse_media_source({{"url", "mxc://a.org/plain"}, {"other", 1}});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->encrypted);
    EXPECT_EQ(plain->verdict_key(), "mxc://a.org/plain");
}

TEST(MediaSource, AnythingElseIsNoMediaSource) {
    // Each variant lacks one part needed to decrypt or verify the file; the "hashes" object
    // remains but is empty.
    json no_key = encrypted_file("mxc://b.org/enc");
    no_key.erase("key");
    json no_hash = encrypted_file("mxc://b.org/enc");
    no_hash["hashes"] = json::object();
    const json cases[] = {
        json("mxc://a.org/x"),
        json::array({"mxc://a.org/x"}),
        json::object(),
        json{{"url", 5}},
        // A broken encrypted file must not fall back to fetching "url" unencrypted.
        json{{"url", "mxc://a.org/x"}, {"file", no_key}},
        json{{"file", no_hash}},
        json{{"file", "mxc://a.org/x"}},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_media_source(c)) << c.dump();
}

TEST(MediaSource, PlaceholderIsServedLocallyOnlyForTheOwnEcho) {
    // Parsing accepts the placeholder; whether it may be fetched is decided by fetch_road(), which
    // also needs to know where the event came from.
    auto placeholder = parse_media_source({{"url", "mxc://send-queue.localhost/AbC"}});
    ASSERT_TRUE(placeholder);
    auto own = fetch_road(*placeholder, MediaOrigin::own_echo);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, FetchRoad::local_store);
    EXPECT_FALSE(fetch_road(*placeholder, MediaOrigin::received));

    // The same prefix inside an encrypted file of a received message is refused too.
    auto enc = parse_media_source({{"file", encrypted_file("mxc://send-queue.localhost/AbC")}});
    ASSERT_TRUE(enc);
    EXPECT_FALSE(fetch_road(*enc, MediaOrigin::received));

    auto normal = parse_media_source({{"url", "mxc://a.org/x"}});
    ASSERT_TRUE(normal);
    EXPECT_EQ(*fetch_road(*normal, MediaOrigin::received), FetchRoad::server);
    // Parsing doesn't check the address itself, so this source exists, but fetch_road() refuses it
    // for both origins. A parsed source must therefore go through fetch_road() before anything is
    // fetched.
    auto bad = parse_media_source({{"url", "mxc://a.org/../x"}});
    ASSERT_TRUE(bad);
    EXPECT_FALSE(fetch_road(*bad, MediaOrigin::received));
    EXPECT_FALSE(fetch_road(*bad, MediaOrigin::own_echo));
}

}  // namespace
}  // namespace drelt::core::lib
