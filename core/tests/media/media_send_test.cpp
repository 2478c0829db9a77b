// Sending prepared files: the check of the user's own files, one message or one gallery, the progress in
// whole percent, and the shell's copies removed whatever happened.
#include "drelt/core/media/media_send.hpp"

#include <gtest/gtest.h>


#include "support.hpp"

namespace drelt::core::chat {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using scan::ScanVerdict;
using test::TempDir;

// The room as sending sees it: records what went out; uploads report their bytes in a few steps.
class FakeRoom final : public RoomSender {
public:
    // The answer encrypted() gives. upload() doesn't read this field but its own flag, so a test
    // sees the encrypted shape only when sending passes the answer on.
    bool encrypted_room = false;
    // When set, upload() ends with this text as its error before it counts the upload or reports
    // any progress.
    std::optional<std::string> fail_upload;
    std::vector<json> messages;
    std::vector<std::pair<OutgoingFile, std::string>> attachments;  // file, caption text
    int uploads = 0;

    boost::asio::awaitable<Result<bool, std::string>> encrypted() override { co_return encrypted_room; }
    // Counts the upload, reports progress and answers with an address numbered by that count, so a
    // test can tell from the address which upload a gallery item came from.
    boost::asio::awaitable<Result<json, std::string>> upload(std::string bytes, std::string, bool encrypted,
                                                             UploadProgress progress) override {
        if (fail_upload) co_return fail(*fail_upload);
        ++uploads;
        // The step is a quarter of the size but at least 1: for fewer than four bytes the division
        // gives 0 and the loop would never end. 1000 bytes report 0, 250, 500, 750 and 1000.
        for (std::size_t done = 0; done <= bytes.size(); done += std::max<std::size_t>(1, bytes.size() / 4))
            if (progress) progress(done);
        // Sizes that the step doesn't hit exactly still end on the full count: 11 bytes go up in
        // twos to 10, then 11. For 1000 bytes this repeats the last report, which the sound test
        // relies on to see repeats dropped.
        if (progress) progress(bytes.size());
        const std::string mxc = "mxc://hs/up" + std::to_string(uploads);
        // An encrypted upload answers with a "file" object, a plain one with a bare "url"; the
        // sound test checks which of the two ends up in the message.
        if (encrypted) co_return json{{"file", {{"url", mxc}, {"v", "v2"}}}};
        co_return json{{"url", mxc}};
    }
    boost::asio::awaitable<Status> send_message(json content) override {
        messages.push_back(std::move(content));
        co_return Status{};
    }
    boost::asio::awaitable<Status> send_attachment(OutgoingFile file, std::string text,
                                                   std::optional<std::string>) override {
        attachments.emplace_back(std::move(file), std::move(text));
        co_return Status{};
    }
};

// The standard antivirus test string, joined from two literals. The scan stub in deps() looks for
// "EICAR" in it, so text appended to it, as in y.txt, is still found.
std::string eicar() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

class SendFiles : public ::testing::Test {
protected:
    // Writes the bytes to the temporary directory and describes the file as the shell would hand
    // it over. A width and height of 0 mean that no size is known.
    OutgoingFile file(const std::string& name, const std::string& bytes, const std::string& mime,
                      std::uint32_t w = 0, std::uint32_t h = 0) {
        fs::path p = dir.path() / name;
        test::write_file(p, bytes);
        return {p, mime, w, h, name};
    }
    // Both callbacks are coroutine lambdas that reach the fixture through their closure, so the
    // fixture and these deps must live until the operation has finished.
    SendFilesDeps deps(bool open = true) {
        SendFilesDeps d;
        // Counts each call, so a test can prove that nothing was checked. Bytes without the marker
        // come back as unknown rather than clean, and the tests expect such files to be sent.
        d.scan = [this](std::string bytes) -> boost::asio::awaitable<ScanVerdict> {
            ++scans;
            if (bytes.find("EICAR") != std::string::npos) co_return ScanVerdict::infected("Eicar-Test-Signature");
            co_return ScanVerdict::unknown();
        };
        // A null room stands for a chat that isn't open; otherwise each call hands out a new
        // forwarder to the same recording room.
        d.room = [this, open]() -> boost::asio::awaitable<std::unique_ptr<RoomSender>> {
            if (!open) co_return nullptr;
            co_return std::make_unique<Forward>(room);
        };
        return d;
    }
    // Runs the whole operation to its end before returning, so the records can be read straight
    // away. With unchanged true the files are the user's own: they are checked and stay on disk.
    // With false they are compressed copies, which are removed.
    Result<SendReport, std::string> send(std::vector<OutgoingFile> files, bool unchanged, std::string text = "",
                                         std::optional<std::string> html = std::nullopt, bool open = true) {
        StageReport report = [this](const std::string& stage, double frac) { stages.emplace_back(stage, frac); };
        return test::run(send_files_with(deps(open), std::move(files), unchanged, std::move(text), std::move(html),
                                         std::move(report)));
    }

    // The room outlives each call; the operation owns only this forwarder.
    class Forward final : public RoomSender {
    public:
        explicit Forward(FakeRoom& r) : r_(r) {}
        boost::asio::awaitable<Result<bool, std::string>> encrypted() override { return r_.encrypted(); }
        boost::asio::awaitable<Result<json, std::string>> upload(std::string b, std::string m, bool e,
                                                                 UploadProgress p) override {
            return r_.upload(std::move(b), std::move(m), e, std::move(p));
        }
        boost::asio::awaitable<Status> send_message(json c) override { return r_.send_message(std::move(c)); }
        boost::asio::awaitable<Status> send_attachment(OutgoingFile f, std::string t,
                                                       std::optional<std::string> h) override {
            return r_.send_attachment(std::move(f), std::move(t), std::move(h));
        }

    private:
        FakeRoom& r_;
    };

    TempDir dir;
    FakeRoom room;
    int scans = 0;
    // Stage name and fraction in the order reported, so front() and back() are the first and last
    // report of a send.
    std::vector<std::pair<std::string, double>> stages;
};

TEST_F(SendFiles, ThreeFilesOneInfectedGoAsAGalleryOfTwo) {
    // Taken before sending, so that the search below sees just the lines this send has written.
    auto mark = test::journal_mark();
    auto got = send({file("a.pdf", "%PDF-1", "application/pdf"), file("bad.txt", eicar(), "text/plain"),
                     file("c.png", std::string(400, 'p'), "image/png")},
                    true, "Смотри", "<b>Смотри</b>");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->sent, 2u);
    EXPECT_EQ(got->total, 3u);
    ASSERT_EQ(got->blocked.size(), 1u);
    // Each blocked entry pairs the file's name with the signature from the verdict.
    EXPECT_EQ(got->blocked[0], (std::pair<std::string, std::string>{"bad.txt", "Eicar-Test-Signature"}));
    ASSERT_EQ(room.messages.size(), 1u);
    const json& g = room.messages[0];
    EXPECT_EQ(g["msgtype"], "dm.diviridu.gallery");
    EXPECT_EQ(g["body"], "Смотри");
    EXPECT_EQ(g["formatted_body"], "<b>Смотри</b>");
    ASSERT_EQ(g["itemtypes"].size(), 2u);
    EXPECT_EQ(g["itemtypes"][0]["itemtype"], "m.file");
    EXPECT_EQ(g["itemtypes"][1]["itemtype"], "m.image");
    // file() left the width at 0, and an unknown size must be missing from "info", not written as
    // 0. The compressed copies further down do carry theirs.
    EXPECT_FALSE(g["itemtypes"][1]["info"].contains("w")) << "the user's own picture carries no size";
    // The infected file sits between the two others but is never uploaded, so a.pdf takes up1 and
    // c.png takes up2.
    EXPECT_EQ(g["itemtypes"][1]["url"], "mxc://hs/up2");
    EXPECT_EQ(stages.front(), (std::pair<std::string, double>{"scan", 0}));
    EXPECT_EQ(stages.back(), (std::pair<std::string, double>{"up", 1}));
    bool journalled = false;
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find("! не отправлен опасный файл: Eicar-Test-Signature") != std::string::npos) journalled = true;
    EXPECT_TRUE(journalled);
    EXPECT_TRUE(fs::exists(dir.path() / "a.pdf")) << "the user's own files stay";
}

TEST_F(SendFiles, TwoFilesOneInfectedLeaveASingleMessage) {
    // With one file left there is no gallery: the document goes out through send_attachment(), so
    // messages stays empty.
    auto got = send({file("bad.txt", eicar(), "text/plain"), file("b.pdf", "%PDF", "application/pdf")}, true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sent, 1u);
    EXPECT_TRUE(room.messages.empty());
    ASSERT_EQ(room.attachments.size(), 1u);
    EXPECT_EQ(room.attachments[0].first.name, "b.pdf");
}

TEST_F(SendFiles, AllInfectedSendNothing) {
    auto mark = test::journal_mark();
    auto got = send({file("x.txt", eicar(), "text/plain"), file("y.txt", eicar() + "y", "text/plain")}, true);
    // Blocking every file is a successful result with nothing sent, not an error; the caller
    // learns of it from blocked.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sent, 0u);
    EXPECT_EQ(got->blocked.size(), 2u);
    EXPECT_TRUE(room.messages.empty() && room.attachments.empty());
    for (const auto& l : test::journal_lines_since(mark)) EXPECT_EQ(l.find("вложений в очереди"), std::string::npos);
}

TEST_F(SendFiles, CompressedCopiesAreNotCheckedAndAreRemovedEvenWithoutAChat) {
    // Both copies exist on disk before the send, so their absence afterwards proves the removal.
    auto a = file("0.webp", "RIFF....WEBP", "image/webp", 2560, 1707);
    auto b = file("1.webp", "RIFF....WEBP2", "image/webp", 800, 600);
    auto got = send({a, b}, false, "", std::nullopt, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "чат не открыт");
    EXPECT_EQ(scans, 0);
    EXPECT_FALSE(fs::exists(a.path));
    EXPECT_FALSE(fs::exists(b.path));
    // The closed chat ends the send before any stage is reported.
    EXPECT_TRUE(stages.empty());
}

TEST_F(SendFiles, BlankCaptionIsNoCaptionAndHtmlAloneIsIgnored) {
    // A caption of nothing but whitespace becomes an empty body, and the HTML is dropped with it
    // because it has no plain text to accompany.
    auto got = send({file("0.webp", "aaaa", "image/webp", 10, 10), file("1.webp", "bbbb", "image/webp", 10, 10)},
                    false, " \n\t ", "<b>x</b>");
    ASSERT_TRUE(got);
    ASSERT_EQ(room.messages.size(), 1u);
    EXPECT_EQ(room.messages[0]["body"], "");
    EXPECT_FALSE(room.messages[0].contains("formatted_body"));
    EXPECT_EQ(room.messages[0]["itemtypes"][0]["info"]["w"], 10);
}

TEST_F(SendFiles, SingleSoundGoesAsAFileWithItsOwnUploadAndProgress) {
    room.encrypted_room = true;
    // A lone audio file is built as a message of its own, unlike the lone PDF above that went
    // through send_attachment(), and its type is m.file although the MIME type is audio.
    auto got = send({file("song.mp3", std::string(1000, 's'), "audio/mpeg")}, true, "Послушай");
    ASSERT_TRUE(got);
    ASSERT_EQ(room.messages.size(), 1u);
    const json& m = room.messages[0];
    EXPECT_EQ(m["msgtype"], "m.file");
    EXPECT_EQ(m["body"], "Послушай");
    EXPECT_EQ(m["filename"], "song.mp3");
    EXPECT_TRUE(m.contains("file") && !m.contains("url")) << "encrypted rooms carry the file object";
    std::vector<double> ups;
    // The checking stage reports through the same callback, so its fractions are left out here.
    for (const auto& [stage, frac] : stages)
        if (stage == "up") ups.push_back(frac);
    ASSERT_FALSE(ups.empty());
    // The fake reports 1000 of 1000 bytes twice; without the filter for repeats, 1.0 would stand
    // here twice in a row.
    EXPECT_TRUE(std::adjacent_find(ups.begin(), ups.end()) == ups.end()) << "each percent once";
    EXPECT_DOUBLE_EQ(ups.back(), 1.0);
}

TEST_F(SendFiles, FailedUploadIsNotSentAndSaysSo) {
    // The server's code belongs in the journal, while the caller gets a fixed general text; both
    // are checked below.
    room.fail_upload = "M_TOO_LARGE";
    auto mark = test::journal_mark();
    auto a = file("0.webp", "aaaa", "image/webp", 10, 10);
    auto got = send({a, file("1.webp", "bbbb", "image/webp", 10, 10)}, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Не отправилось");
    EXPECT_TRUE(room.messages.empty());
    // The copies are removed on the failure path as well.
    EXPECT_FALSE(fs::exists(a.path));
    bool said = false;
    for (const auto& l : test::journal_lines_since(mark))
        if (l.find("! вложения не отправились: M_TOO_LARGE") != std::string::npos) said = true;
    EXPECT_TRUE(said);
}

TEST_F(SendFiles, UnreadableOwnFileEndsAtOnce) {
    // Built by hand because file() would create it. It comes second, so the test also shows that
    // the readable file before it isn't sent on its own.
    OutgoingFile ghost{dir.path() / "nope.pdf", "application/pdf", 0, 0, "nope.pdf"};
    auto got = send({file("a.pdf", "%PDF", "application/pdf"), ghost}, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "«nope.pdf» не прочитался.");
    EXPECT_TRUE(room.attachments.empty() && room.messages.empty());
}

TEST(PercentReporter, WholePercentOnceEachAndNoTotalCountsAsNothingDone) {
    std::vector<double> seen;
    PercentReporter up([&](const std::string& stage, double frac) {
        EXPECT_EQ(stage, "up");
        seen.push_back(frac);
    });
    // 1001 calls pass through the whole percents 0 to 100, which makes 101 reports.
    for (std::uint64_t done = 0; done <= 1000; ++done) up(done, 1000);
    EXPECT_EQ(seen.size(), 101u);
    EXPECT_DOUBLE_EQ(seen.front(), 0.0);
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
    // 2000 of 1000 is capped at 100 %, the percent reported last, so the callback isn't called
    // again.
    up(2000, 1000);
    EXPECT_EQ(seen.size(), 101u) << "more than the total is still 100 %";
    seen.clear();
    // A total of 0 must not be divided by; it counts as 0 %. That is reported although 100 % came
    // before, so a lower percent than the last one still gets through.
    up(5, 0);
    EXPECT_EQ(seen, std::vector<double>{0.0});
}

}  // namespace
}  // namespace drelt::core::chat
