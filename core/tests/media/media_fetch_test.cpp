// The media fetch's roads, texts and checks against a stand-in library, download address and service.
#include "drelt/core/media/media_fetch.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/thread_pool.hpp>

#include "drelt/core/media/media_commands.hpp"
#include "support.hpp"

namespace drelt::core::lib {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::TempDir;

// Gives base64 without the = padding, in the URL alphabet when asked, as Matrix encrypted files
// carry it: the key in the URL alphabet, the iv and the digest in the ordinary one. A key of 32
// bytes encodes to 44 characters with one =, so 43 remain.
std::string b64(const std::string& raw, bool url) {
    std::string s = base64({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    while (!s.empty() && s.back() == '=') s.pop_back();
    if (url)
        for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

// An encrypted file object for the plain bytes, as a sender makes it; the encrypted bytes come back too.
json encrypt(const std::string& plain, const std::string& url, std::string* encrypted) {
    // Fixed values make each run give the same bytes. The iv gets one byte that is not zero, so a
    // reader that ignored the iv and used zeros would decrypt to something else.
    std::string key(32, '\x42'), iv(16, '\0');
    iv[0] = '\x07';
    std::string out(plain.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    // CTR is a stream mode: the output is as long as the input and there is no last block to
    // flush, so one update call does it and out can be sized from plain.
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest covers the encrypted bytes, not the plain ones, so a changed download can be told
    // before it is decrypted.
    SHA256(reinterpret_cast<const unsigned char*>(out.data()), out.size(), digest);
    *encrypted = out;
    return {{"url", url},
            {"key",
             {{"kty", "oct"},
              {"alg", "A256CTR"},
              {"ext", true},
              {"key_ops", {"encrypt", "decrypt"}},
              {"k", b64(key, true)}}},
            {"iv", b64(iv, false)},
            {"hashes", {{"sha256", b64(std::string(reinterpret_cast<char*>(digest), sizeof digest), false)}}},
            {"v", "v2"}};
}

// The library road held in memory. Its fields set the answers, and its counters let a test prove
// that this road was or was not taken.
struct FakeLibrary final : MediaLibrary {
    // The key is what verdict_key gives: the bare address for a plain file, the address with a
    // digest of the key for an encrypted one.
    std::map<std::string, std::string> cache;  // key -> plain bytes
    // When set, downloads and thumbnails fail with this text, while a cache lookup still answers.
    std::optional<std::string> download_error;
    // Different from the body of FakeParts, so the bytes a test receives tell which road brought
    // them.
    std::string whole = "library bytes";
    int downloads = 0;
    // Without a token the fetch neither uses the parts road nor asks for a check.
    std::optional<std::string> token = "syt_token";

    // A miss is a success holding no value, not an error, so the caller can tell "not kept" from
    // "could not look".
    Result<std::optional<std::string>, std::string> cached(const MediaSource& s) override {
        auto it = cache.find(s.verdict_key());
        return it == cache.end() ? std::optional<std::string>{} : std::optional<std::string>{it->second};
    }
    asio::awaitable<Result<std::string, std::string>> download(const MediaSource&) override {
        ++downloads;
        if (download_error) co_return fail(*download_error);
        co_return whole;
    }
    // Counted before the failure is returned, as in download, so downloads means attempts, not
    // successes.
    asio::awaitable<Status> download_to_file(const MediaSource&, const std::filesystem::path& into) override {
        ++downloads;
        if (download_error) co_return fail(*download_error);
        test::write_file(into, whole);
        co_return Status{};
    }
    std::vector<std::string> thumbnails;
    // Answers with the eight bytes of the PNG signature, enough for the picture's type to be
    // recognised when the data address is made.
    asio::awaitable<Result<std::string, std::string>> thumbnail(const ContentUri& uri) override {
        thumbnails.push_back(uri.server + "/" + uri.media_id);
        if (download_error) co_return fail(*download_error);
        co_return std::string("\x89PNG\r\n\x1A\n", 8);
    }
    // Ends in a slash on purpose: the address expected in the tests has a single slash there, so
    // the fetch has to join the two without doubling it.
    std::string homeserver() const override { return "https://hs.test/"; }
    std::optional<std::string> access_token() const override { return token; }
    std::shared_ptr<ServiceClient> parts_client() override { return nullptr; }  // the tests hand their own
};

// The download address: answers a body in two parts, with or without a length.
struct FakeParts final : ServiceClient {
    long status = 200;
    std::string body = "parts bytes";
    // When false the total is reported as 0, which stands for a length the server did not tell.
    bool announce = true;
    std::vector<ServiceRequest> requests;
    // Records the request, reports progress and then answers whatever the status is, so a failing
    // reply has already reported progress and, with a target path, has already written the file.
    asio::awaitable<Result<ServiceReply, std::string>> send(ServiceRequest r) override {
        requests.push_back(r);
        std::uint64_t total = announce ? body.size() : 0;
        // The callback may be empty, and calling an empty std::function throws.
        if (r.progress) {
            r.progress(0, total);
            // For the default body of 11 bytes the reports are 0, 5 and 11.
            r.progress(body.size() / 2, total);
            r.progress(body.size(), total);
        }
        if (!r.into.empty()) {
            test::write_file(r.into, body);  // streamed, as the real client does
            co_return ServiceReply{status, "", total};
        }
        co_return ServiceReply{status, body, total};
    }
};

// The checking service. The function from post holds a pointer to this object, so the object must
// outlive the checker that was given it.
struct FakeScan {
    int asked = 0;
    lib::ServiceReply answer{200, R"({"state":"clean"})"};
    // Takes precedence over answer, for tests where two files need different verdicts in one run.
    std::function<lib::ServiceReply(const std::string& bytes)> judge;  // when set, answers by the bytes
    scan::Post post() {
        return [this](ServiceRequest r) -> asio::awaitable<Result<ServiceReply, std::string>> {
            // Counts the questions that really reached the service; a verdict taken from the
            // checker's own store leaves it unchanged.
            ++asked;
            co_return judge ? judge(r.body) : answer;
        };
    }
};

// The member order matters: checker is built from dir, service and clock, so these are declared
// before it and destroyed after it. Each test gets a new folder and so starts without kept
// verdicts.
class Fetch : public ::testing::Test {
protected:
    TempDir dir;
    FakeLibrary library;
    std::shared_ptr<FakeParts> parts = std::make_shared<FakeParts>();
    FakeScan service;
    test::ManualClock clock;
    // The wall time is fixed and the second clock moves only when a test moves it, so a kept
    // verdict cannot run out in the middle of a test.
    scan::Checker checker{dir.path() / "scan.json", service.post(),
                          [] { return std::int64_t{1'766'145'600'000}; }, [this] { return clock.now; }};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    FetchProgressFn progress = [this](std::uint64_t a, std::uint64_t b) { calls.emplace_back(a, b); };

    // Built anew for each call from pointers to the fixture's members, so a change to library or
    // parts between two calls takes effect.
    FetchContext ctx() { return {&library, &checker, parts}; }
    // Runs the download to its end on the spot. The progress callback is passed by default, and
    // that makes the fetch try the parts road first.
    Result<std::string, std::string> get(json src, MediaOrigin origin = MediaOrigin::received,
                                         bool with_progress = true) {
        return test::run(
            download_file(ctx(), std::move(src), origin, with_progress ? progress : FetchProgressFn{}));
    }
};

// Looks for a part of a line, so the tests do not depend on what else the journal puts around the
// text.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(Fetch, InPartsWithProgressThenChecked) {
    auto mark = test::journal_mark();
    auto got = get({{"url", "mxc://a.org/photo"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "parts bytes");
    ASSERT_EQ(parts->requests.size(), 1u);
    // The address is split into server and media id and put into the download path that needs a
    // signed-in user, hence the header checked next.
    EXPECT_EQ(parts->requests[0].url, "https://hs.test/_matrix/client/v1/media/download/a.org/photo");
    EXPECT_EQ(parts->requests[0].headers[0], "Authorization: Bearer syt_token");
    EXPECT_EQ(library.downloads, 0);
    // The first report has nothing loaded and already knows the total, the 11 bytes of "parts
    // bytes".
    EXPECT_EQ(calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 11}));
    EXPECT_EQ(service.asked, 1);
    auto lines = test::journal_lines_since(mark);
    EXPECT_TRUE(has_line(lines, "файл частями: длина от сервера есть"));
    // The size is given in whole kilobytes, so 11 bytes show as 0.
    EXPECT_TRUE(has_line(lines, "файл к скачиванию пришла: 0 КБ"));
    // The token travels in the request header and must not reach the journal.
    EXPECT_FALSE(has_line(lines, "syt_token"));
}

TEST_F(Fetch, EncryptedFileWinsAndIsDecrypted) {
    std::string encrypted;
    json file = encrypt("secret photo bytes", "mxc://b.org/enc", &encrypted);
    parts->body = encrypted;
    // The source names both a plain address and an encrypted file. The file decides, so b.org is
    // asked and a.org is not.
    auto got = get({{"url", "mxc://a.org/plain"}, {"file", file}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "secret photo bytes");
    EXPECT_EQ(parts->requests[0].url, "https://hs.test/_matrix/client/v1/media/download/b.org/enc");
    // Kept under what the user got: the file's address with its key's digest, not the bare address.
    const std::string key = parse_media_source({{"file", file}})->verdict_key();
    EXPECT_TRUE(key.starts_with("mxc://b.org/enc#")) << key;
    EXPECT_EQ(key.find(file["key"]["k"].get<std::string>()), std::string::npos) << "no key on disk";
    // The verdict belongs to the decrypted content, so it is found under this one key and under
    // neither of the bare addresses.
    EXPECT_EQ(checker.cached_verdict(key), scan::ScanVerdict::clean());
    EXPECT_EQ(checker.cached_verdict("mxc://b.org/enc"), std::nullopt);
    EXPECT_EQ(checker.cached_verdict("mxc://a.org/plain"), std::nullopt);
}

// One upload named by two messages with two keys: the same encrypted bytes decrypt to two files, so each
// is checked, and the second one, infected, is refused although the first was clean.
TEST_F(Fetch, HostileOneUploadNamedWithTwoKeysIsCheckedTwice) {
    std::string encrypted;
    json first = encrypt("a harmless picture", "mxc://b.org/shared", &encrypted);
    json second = first;
    // Only the key and the iv change. The address and the digest stay, so the same download passes
    // the digest check both times and comes out as different bytes.
    second["key"]["k"] = b64(std::string(32, '\x17'), true);
    second["iv"] = b64(std::string(16, '\x09'), false);
    const std::string harmless = "a harmless picture";
    // Passes only the exact first text; whatever the second key produces is reported as infected.
    service.judge = [&](const std::string& bytes) {
        return bytes == harmless
                   ? lib::ServiceReply{200, R"({"state":"clean"})"}
                   : lib::ServiceReply{200, R"({"state":"infected","found":"Eicar-Test-Signature"})"};
    };
    parts->body = encrypted;
    auto got = get({{"file", first}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, harmless);
    // The second source has another verdict key, so this entry must not be returned for it. A
    // cache looked up by the bare address would hand over the first file here.
    library.cache[parse_media_source({{"file", first}})->verdict_key()] =
        harmless;  // the library kept it too
    auto other = get({{"file", second}});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "danger:Eicar-Test-Signature");
    // Two questions for one address: the verdict on the first file was not reused for the second.
    EXPECT_EQ(service.asked, 2);
    // A verdict of the old form, under the bare address, decides neither.
    EXPECT_EQ(checker.cached_verdict("mxc://b.org/shared"), std::nullopt);
}

TEST_F(Fetch, TamperedEncryptedFileFallsBackToTheLibrary) {
    std::string encrypted;
    json file = encrypt("secret photo bytes", "mxc://b.org/enc", &encrypted);
    // One bit is flipped after the digest was taken, so the bytes no longer match it. The parts
    // road gives up and the library delivers, with a warning in the journal.
    encrypted[0] ^= 1;
    parts->body = encrypted;
    auto mark = test::journal_mark();
    auto got = get({{"file", file}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "library bytes");
    EXPECT_TRUE(has_line(test::journal_lines_since(mark),
                         "! файл к скачиванию частями не пришла, качаю через движок"));
}

TEST_F(Fetch, NoLengthGivesZeroTotals) {
    parts->announce = false;
    auto mark = test::journal_mark();
    ASSERT_TRUE(get({{"url", "mxc://a.org/x"}}));
    // A total of 0 has to reach the caller as it is, in the later reports too, and not be replaced
    // by the number of bytes loaded.
    for (const auto& c : calls) EXPECT_EQ(c.second, 0u);
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), "файл частями: длина от сервера не сказана"));
}

TEST_F(Fetch, NotFoundFallsBackAndOnlyBothFailuresFail) {
    // The parts road fails alone at first, and the user notices nothing. Only when the library
    // fails too is there an error: a general text for the user, with the cause in the journal.
    parts->status = 404;
    auto got = get({{"url", "mxc://a.org/x"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "library bytes");
    library.download_error = "M_NOT_FOUND";
    auto mark = test::journal_mark();
    auto failed = get({{"url", "mxc://a.org/y"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "картинка не пришла");
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), "! файл к скачиванию не пришла: M_NOT_FOUND"));
}

TEST_F(Fetch, LibraryCacheHitAsksNothing) {
    // A plain file is kept under its bare address. A hit ends the search before any request, so
    // there is no progress to report either.
    library.cache["mxc://a.org/x"] = "cached bytes";
    auto got = get({{"url", "mxc://a.org/x"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "cached bytes");
    EXPECT_TRUE(parts->requests.empty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(Fetch, WithoutProgressTheLibraryDownloads) {
    // fetch_file takes no progress callback, and without one the library is used directly although
    // a parts client is there.
    auto got = test::run(fetch_file(ctx(), {{"url", "mxc://a.org/x"}}, MediaOrigin::received));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "library bytes");
    EXPECT_TRUE(parts->requests.empty());
    EXPECT_EQ(library.downloads, 1);
}

TEST_F(Fetch, OwnEchoPlaceholderSkipsPartsAndCheck) {
    // The placeholder address stands for a file still being sent, which no server can deliver. The
    // own_echo origin lets it go to the library, with no request in parts and no check, so no
    // verdict file is written.
    auto got = get({{"url", "mxc://send-queue.localhost/echo1"}}, MediaOrigin::own_echo);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "library bytes");
    EXPECT_TRUE(parts->requests.empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(service.asked, 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "scan.json"));
}

TEST_F(Fetch, PlaceholderInAReceivedMessageIsNeverFetched) {
    auto mark = test::journal_mark();
    // The same address as in the echo test, but with the default origin, received. The origin
    // decides: it is refused before either road is tried, and the journal names the reason.
    auto got = get({{"url", "mxc://send-queue.localhost/echo1"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "картинка не пришла");
    EXPECT_EQ(library.downloads, 0);
    EXPECT_TRUE(parts->requests.empty());
    EXPECT_EQ(service.asked, 0);
    EXPECT_TRUE(
        has_line(test::journal_lines_since(mark), "! файл к скачиванию не пришла: адрес очереди отправки"));
}

TEST_F(Fetch, UngrammaticalAddressShapesNoRequest) {
    // A path that climbs upwards, a query added to the id and a port of six digits. Each would
    // bend the request if it were pasted into the download path, so the address is refused before
    // a request is built.
    for (const char* url :
         {"mxc://a.org/../../_synapse/admin", "mxc://a.org/x?access_token=1", "mxc://evil.org:123456/x"}) {
        auto got = get({{"url", url}});
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(got.error(), "картинка не пришла");
    }
    EXPECT_TRUE(parts->requests.empty());
    EXPECT_EQ(library.downloads, 0);
}

TEST_F(Fetch, CachedInfectedIsStillDownloadedThenRefused) {
    service.answer = {200, R"({"state":"infected","found":"Eicar-Test-Signature"})"};
    // The first round leaves an infected verdict in the checker. The second downloads again and is
    // refused on the kept verdict.
    ASSERT_FALSE(get({{"url", "mxc://a.org/eicar"}}));
    auto got = get({{"url", "mxc://a.org/eicar"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "danger:Eicar-Test-Signature");
    EXPECT_EQ(parts->requests.size(), 2u);  // downloaded both times
    EXPECT_EQ(service.asked, 1);            // asked once
}

TEST_F(Fetch, UndecidedScanStillDeliversTheFile) {
    // A service that fails gives no verdict, and no verdict does not block: only a file found
    // infected is withheld.
    service.answer = {503, "{}"};
    auto got = get({{"url", "mxc://a.org/x"}});
    ASSERT_TRUE(got);
    library.token.reset();  // no token: no check and no parts road
    auto again = get({{"url", "mxc://a.org/z"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "library bytes");
}

TEST_F(Fetch, VariantTexts) {
    // A bare string is not a source object, even when it holds a valid address. Each command has
    // its own text for a malformed source.
    EXPECT_EQ(test::run(download_file(ctx(), json("mxc://a.org/x"), MediaOrigin::received, {})).error(),
              "файл не в том виде");
    EXPECT_EQ(test::run(fetch_voice(ctx(), json::array(), MediaOrigin::received)).error(),
              "голосовое не в том виде");
    library.download_error = "boom";
    EXPECT_EQ(test::run(fetch_voice(ctx(), {{"url", "mxc://a.org/v"}}, MediaOrigin::received)).error(),
              "Голосовое не пришло");
    // A null library means nobody is signed in. The voice command covers this with its general
    // text, while fetch_file below says it plainly.
    EXPECT_EQ(
        test::run(fetch_voice({nullptr, &checker, parts}, {{"url", "mxc://a.org/v"}}, MediaOrigin::received))
            .error(),
        "Голосовое не пришло");
    EXPECT_EQ(
        test::run(fetch_file({nullptr, &checker, parts}, {{"url", "mxc://a.org/v"}}, MediaOrigin::received))
            .error(),
        "ещё не вошли");
    // The download has to succeed again, because a failed one would end the call before the check
    // whose text is wanted here.
    library.download_error.reset();
    service.answer = {200, R"({"state":"infected","found":"X"})"};
    EXPECT_EQ(test::run(fetch_voice(ctx(), {{"url", "mxc://a.org/v2"}}, MediaOrigin::received)).error(),
              "danger:X");
}

// The media commands on the same stand-ins.
TEST_F(Fetch, ChatPhotoIsReducedOnTheBlockingPool) {
    // A thread of its own, so comparing thread ids shows that the reducing did not run on the
    // calling thread.
    asio::thread_pool pool(1);
    std::thread::id reduced_on;
    // Recognises only the library's default bytes, which also proves that they arrive unchanged.
    // An empty result means the bytes are no picture, and the command turns it into its own error
    // text.
    ReducePicture reduce = [&](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
        reduced_on = std::this_thread::get_id();
        if (std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != "library bytes")
            return {};
        // The length is given because the literal holds four zero bytes, at which a plain C string
        // would end: 4 + 4 + 8 = 16.
        return std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
    };
    auto url = test::run(chat_photo(ctx(), {{"url", "mxc://a.org/p"}}, reduce, pool.get_executor()));
    ASSERT_TRUE(url) << url.error();
    // rfind with position 0 finds the text only at the very start, so this is a prefix test.
    EXPECT_EQ(url->rfind("data:image/webp;base64,", 0), 0u);
    EXPECT_TRUE(reduced_on != std::this_thread::get_id());

    library.whole = "not a picture";
    auto not_picture = test::run(chat_photo(ctx(), {{"url", "mxc://a.org/q"}}, reduce, pool.get_executor()));
    EXPECT_EQ(not_picture.error(), "не картинка");
    EXPECT_EQ(test::run(chat_photo(ctx(), json(5), reduce, pool.get_executor())).error(),
              "фото не в том виде");
    // Asked with a new address, since a kept verdict for an earlier one would be used in place of
    // this answer.
    service.answer = {200, R"({"state":"infected","found":"Eicar-Test-Signature"})"};
    EXPECT_EQ(test::run(chat_photo(ctx(), {{"url", "mxc://a.org/r"}}, reduce, pool.get_executor())).error(),
              "danger:Eicar-Test-Signature");
}

TEST_F(Fetch, CircleFileTexts) {
    // The first four bytes are the signature of the WebM container, and the type in the data
    // address comes from the bytes, as the source names none.
    library.whole = std::string("\x1A\x45\xDF\xA3webm", 8);
    auto url = test::run(circle_file(ctx(), {{"url", "mxc://a.org/c"}}));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->rfind("data:video/webm;base64,", 0), 0u);
    // A malformed source, a missing sign-in and a failed download share one text. Only the danger
    // text, checked last, passes through unchanged.
    EXPECT_EQ(test::run(circle_file(ctx(), json("x"))).error(), "Кружок не скачался");
    EXPECT_EQ(test::run(circle_file({nullptr, &checker, parts}, {{"url", "mxc://a.org/c"}})).error(),
              "Кружок не скачался");
    library.download_error = "gone";
    EXPECT_EQ(test::run(circle_file(ctx(), {{"url", "mxc://a.org/d"}})).error(), "Кружок не скачался");
    library.download_error.reset();
    service.answer = {200, R"({"state":"infected","found":"T"})"};
    EXPECT_EQ(test::run(circle_file(ctx(), {{"url", "mxc://a.org/e"}})).error(), "danger:T");
}

TEST_F(Fetch, ArticleImageTakesTheBareEncryptedFile) {
    std::string encrypted;
    json file = encrypt(std::string("\x89PNG\r\n\x1A\n", 8), "mxc://b.org/art", &encrypted);
    // The same object written out as a JSON string is refused, not parsed. The command takes the
    // file object itself, without the "file" wrapper the other commands expect.
    EXPECT_EQ(test::run(article_image(ctx(), json(file.dump()))).error(), "картинка не в том виде");
    // The library hands over plain bytes, so the encrypted ones are not needed here; encrypt only
    // supplies a well-formed file object.
    library.whole = std::string("\x89PNG\r\n\x1A\n", 8);
    auto url = test::run(article_image(ctx(), file));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "data:image/png;base64,iVBORw0KGgo=");
}

TEST(FeedPictures, OldPlainFilesGoFoldersAndLinksStay) {
    TempDir dir;
    namespace fs = std::filesystem;
    // Taken once and also given to the cleaning, so the ages are exact however long the test runs.
    auto now = fs::file_time_type::clock::now();
    // The time is set after writing, because writing would set it back to the present.
    auto make = [&](const char* name, int days) {
        test::write_file(dir.path() / name, "x");
        fs::last_write_time(dir.path() / name, now - std::chrono::hours(24 * days));
    };
    // The age limit lies between 15 and 17 days: the first file stays, the second goes.
    make("fresh.webp", 15);
    make("old.webp", 17);
    make("older.jpg", 40);
    fs::create_directory(dir.path() / "folder");
    fs::last_write_time(dir.path() / "folder", now - std::chrono::hours(24 * 40));
    // The link points to a file of 40 days. Following it would make it look old, so its survival
    // shows that the link itself is judged.
    fs::create_symlink(dir.path() / "older.jpg", dir.path() / "link");
    // The two are old.webp and older.jpg. The folder is just as old but is not counted.
    EXPECT_EQ(clean_feed_cache(dir.path(), now), 2u);
    EXPECT_TRUE(fs::exists(dir.path() / "fresh.webp"));
    EXPECT_FALSE(fs::exists(dir.path() / "old.webp"));
    EXPECT_TRUE(fs::exists(dir.path() / "folder"));
    // Its target has been removed, so exists would follow the link and say no; the link has to be
    // asked for itself.
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
    // A folder that is not there counts as nothing to clean, not as an error.
    EXPECT_EQ(clean_feed_cache(dir.path() / "missing", now), 0u);
}

TEST(FeedPictures, NothingToCleanWritesNoLine) {
    auto mark = test::journal_mark();
    clean_feed_cache();  // the test run's data folder has no feed-img
    // A run that removes nothing stays silent in the journal.
    EXPECT_TRUE(test::journal_lines_since(mark).empty());
    EXPECT_EQ(feed_img_dir().filename(), "feed-img");
}

TEST_F(Fetch, AvatarsAreThumbnailsWithoutACheck) {
    auto url = test::run(avatar_data_url(&library, "mxc://a.org/face"));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "data:image/png;base64,iVBORw0KGgo=");
    // The library is asked for a thumbnail, with the address already split into server and media
    // id, and not for the whole file.
    EXPECT_EQ(library.thumbnails, std::vector<std::string>{"a.org/face"});
    EXPECT_EQ(service.asked, 0);
    EXPECT_EQ(test::run(avatar_data_url(&library, "mxc://a.org/../x")).error(), "фото не пришло");
    // Still one: the malformed address was refused before the library was asked.
    EXPECT_EQ(library.thumbnails.size(), 1u);
    library.download_error = "M_NOT_FOUND";
    auto mark = test::journal_mark();
    // The user gets the general text and the journal gets the library's own error.
    EXPECT_EQ(test::run(avatar_data_url(&library, "mxc://a.org/gone")).error(), "фото не пришло");
    EXPECT_TRUE(has_line(test::journal_lines_since(mark), "! фото чата не пришло: M_NOT_FOUND"));
    EXPECT_EQ(test::run(avatar_data_url(nullptr, "mxc://a.org/face")).error(), "ещё не вошли");
}

// The road into a file, for opening and saving.
class FetchToFile : public Fetch {
protected:
    // Uses dir, which is ready because the members of the base class are built first.
    std::filesystem::path into = dir.path() / "file.part";
    // Passes the progress callback each time, so the parts road is tried first and the library
    // only steps in when it fails.
    Status get_file(json src, MediaOrigin origin = MediaOrigin::received) {
        return test::run(download_file_to(ctx(), std::move(src), origin, into, progress));
    }
    // Counts all that lies in the test's folder, the checker's verdict file included, to find
    // pieces left behind.
    std::size_t entries() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir.path()),
                                                      std::filesystem::directory_iterator()));
    }
};

TEST_F(FetchToFile, PlainAndEncryptedLandAsThePlainFile) {
    ASSERT_TRUE(get_file({{"url", "mxc://a.org/plain"}}));
    EXPECT_EQ(test::read_file(into), "parts bytes");
    // A plain file is streamed straight to its final path, without a copy in memory or a second
    // file.
    EXPECT_TRUE(parts->requests[0].into == into);

    std::string encrypted;
    json file = encrypt("secret document", "mxc://b.org/enc", &encrypted);
    parts->body = encrypted;
    // The target still holds the first file, so this also shows that an existing file is replaced
    // as a whole.
    ASSERT_TRUE(get_file({{"file", file}}));
    EXPECT_EQ(test::read_file(into), "secret document");
    EXPECT_FALSE(std::filesystem::exists(into.string() + ".enc"));
    EXPECT_EQ(checker.cached_verdict(parse_media_source({{"file", file}})->verdict_key()),
              scan::ScanVerdict::clean());
}

TEST_F(FetchToFile, TamperedFileFallsBackAndLeavesNoPieces) {
    std::string encrypted;
    json file = encrypt("secret document", "mxc://b.org/enc", &encrypted);
    // The very last byte is changed, so the difference is known only once the whole stream has
    // been read; nothing may count as delivered before that.
    encrypted.back() ^= 1;
    parts->body = encrypted;
    ASSERT_TRUE(get_file({{"file", file}}));
    EXPECT_EQ(test::read_file(into), "library bytes");
    EXPECT_EQ(library.downloads, 1);
    EXPECT_FALSE(std::filesystem::exists(into.string() + ".enc"));
}

TEST_F(FetchToFile, RefusedFileIsRemoved) {
    service.answer = {200, R"({"state":"infected","found":"Eicar-Test-Signature"})"};
    Status got = get_file({{"url", "mxc://a.org/eicar"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "danger:Eicar-Test-Signature");
    // The bytes were already written to the target when the verdict came, so a refusal has to
    // delete them.
    EXPECT_FALSE(std::filesystem::exists(into));
}

TEST_F(FetchToFile, FailuresLeaveNothing) {
    // The parts client writes its body to the target even with status 500, and the library fails
    // after it, so the fetch has to remove what was written.
    parts->status = 500;
    library.download_error = "gone";
    Status got = get_file({{"url", "mxc://a.org/x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "картинка не пришла");
    Status placeholder = get_file({{"url", "mxc://send-queue.localhost/x"}});
    ASSERT_FALSE(placeholder);
    EXPECT_EQ(placeholder.error(), "картинка не пришла");
    EXPECT_EQ(get_file(json("x")).error(), "файл не в том виде");
    EXPECT_FALSE(std::filesystem::exists(into));
    // An empty folder means no target, no piece and no verdict file: nothing got as far as the
    // check.
    EXPECT_EQ(entries(), 0u);
}

}  // namespace
}  // namespace drelt::core::lib
