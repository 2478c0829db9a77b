// Photos and files through `send_photos` and `send_docs` against the homeserver, the stand-in antivirus
// and the peer: what is refused, the one message the rest becomes, its progress, its caption, its media
// keys, and the chat a job goes to when another chat is opened meanwhile.
#include "files_live.hpp"

namespace drelt::app::test {
namespace {

// Picks the fractions of the upload stage in the order they were reported and skips other stages,
// such as "scan". Keeping the order matters: callers check that the values never fall and that the
// last is 1.
std::vector<double> ups(const std::vector<json>& events) {
    std::vector<double> out;
    for (const auto& e : events)
        if (e["stage"] == "up") out.push_back(e["frac"].get<double>());
    return out;
}

// The cases use one room and one running mark, so each read must find the message of its own case.
// A case that sends nothing has to prove it before the next one starts.
TEST_F(FilesLive, RefusedFilesAreLeftOutAndTheRestGoesAsOneMessageOrNone) {
    const std::string room = peer_room(false);
    open(room);
    // The second infected file has one more newline, so the two differ in content as well as in
    // name, and the report has to list them separately.
    const fs::path a = file("a.pdf", "%PDF-1.4 a\n"), bad = file("eicar.txt", eicar()),
                   b = file("b.pdf", "%PDF-1.4 b\n"), bad2 = file("eicar2.txt", eicar() + "\n");
    std::int64_t since = mark();

    // `report` is compared as raw text, so the order of its keys and its spacing are part of what
    // is tested.
    struct Case {
        const char* name;
        std::vector<fs::path> paths;
        std::string report;
        json msgtype;  // of the one message; null when none goes out
    };
    // The form follows the number of files left, not the number picked: three less one leaves two
    // and a gallery, two less one leaves a plain `m.file`, and two less two leaves no message at
    // all.
    const Case cases[] = {
        {"three, one infected", {a, bad, b}, R"({"sent":2,"total":3,"blocked":[["eicar.txt","Eicar-Test-Signature"]]})",
         "dm.diviridu.gallery"},
        {"two, one infected", {a, bad}, R"({"sent":1,"total":2,"blocked":[["eicar.txt","Eicar-Test-Signature"]]})",
         "m.file"},
        {"all infected", {bad, bad2},
         R"({"sent":0,"total":2,"blocked":[["eicar.txt","Eicar-Test-Signature"],["eicar2.txt","Eicar-Test-Signature"]]})",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t journal = core::test::journal_mark();
        json paths = json::array();
        for (const auto& p : c.paths) paths.push_back(p.string());
        Answered sent = invoke("send_docs", {{"paths", paths}, {"text", ""}, {"html", nullptr}, {"job", c.name}});
        ASSERT_TRUE(sent.ok) << sent.value;
        EXPECT_EQ(sent.raw, c.report);
        const std::size_t blocked = sent.value["blocked"].size();
        // One journal line for each blocked file: one in the first two cases, two in the last.
        EXPECT_EQ(journal_count(journal, "! не отправлен опасный файл: Eicar-Test-Signature"), blocked);
        if (c.msgtype.is_null()) {
            // Matched without a number, so even a line about a queue of zero attachments would
            // fail here.
            EXPECT_EQ(journal_count(journal, "вложений в очереди отправки"), 0u);
            nothing_since(room, since);
            since = mark();
            continue;
        }
        // The number in the journal is the count that went out, not the count picked: 2 for the
        // first case, 1 for the second.
        EXPECT_EQ(journal_count(journal, "вложений в очереди отправки: " + sent.value["sent"].dump()), 1u);
        const json content = next_from_me(room, since)["content"];
        EXPECT_EQ(content["msgtype"], c.msgtype) << content;
        if (c.msgtype == "m.file") {
            EXPECT_EQ(content["body"], "a.pdf");
            EXPECT_FALSE(content.contains("itemtypes")) << "no gallery of one";
        } else {
            // The gallery keeps the order of the picked paths, with the infected file between them
            // simply left out.
            ASSERT_EQ(content["itemtypes"].size(), 2u);
            EXPECT_EQ(content["itemtypes"][0]["body"], "a.pdf");
            EXPECT_EQ(content["itemtypes"][1]["body"], "b.pdf");
        }
    }
    EXPECT_TRUE(fs::exists(a) && fs::exists(bad)) << "the user's own files stay";

    // Compressed photos with no chat open: refused, and the shell's copies are gone all the same.
    ASSERT_TRUE(invoke("close_chat", json::object()).ok);
    const fs::path png = dir_.path() / "mine" / "pic.png";
    make_png(png, 300, 200);
    produced::add(png);
    // The same picture twice asks for two compressed copies, and the refusal must leave neither
    // behind.
    Answered none = invoke("send_photos", {{"paths", {png.string(), png.string()}},
                                           {"raw", false},
                                           {"text", ""},
                                           {"html", nullptr},
                                           {"job", "nochat"}});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "чат не открыт");
    std::size_t left = 0;
    std::error_code ec;
    // With the error code given, a missing folder yields an empty range instead of an exception,
    // so "never made" and "removed" both count as zero. Empty folders are not counted.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "drelt" / "out", ec)) left += e.is_regular_file();
    EXPECT_EQ(left, 0u);
}

TEST_F(FilesLive, UploadProgressRisesForGalleriesAndSoundsOnly) {
    const std::string room = peer_room(false);
    open(room);
    std::int64_t since = mark();

    // The 3 bytes of "ID3" and 200000 more make the 200003 expected as the size below.
    Answered song = invoke("send_docs", {{"paths", {file("song.mp3", "ID3" + std::string(200000, 's')).string()}},
                                         {"text", ""},
                                         {"html", nullptr},
                                         {"job", "song"}});
    ASSERT_TRUE(song.ok) << song.value;
    const json sound = next_from_me(room, since)["content"];
    // A sound travels as `m.file`, with its kind told by the `mimetype` alone.
    EXPECT_EQ(sound["msgtype"], "m.file");
    EXPECT_EQ(sound["body"], "song.mp3");
    EXPECT_EQ(sound["info"]["mimetype"], "audio/mpeg");
    EXPECT_EQ(sound["info"]["size"], 200003);
    auto song_ups = ups(outbox("song"));
    ASSERT_FALSE(song_ups.empty());
    EXPECT_TRUE(std::is_sorted(song_ups.begin(), song_ups.end()));
    EXPECT_DOUBLE_EQ(song_ups.back(), 1.0);
    // The check is reported before any upload progress: nothing is uploaded until the file has
    // been looked at.
    EXPECT_EQ(outbox("song").front()["stage"], "scan");

    // One document, one picture: their progress is the echo's, never an "up".
    ASSERT_TRUE(invoke("send_docs", {{"paths", {file("c.pdf", "%PDF-1.4 c\n").string()}},
                                     {"text", ""},
                                     {"html", nullptr},
                                     {"job", "pdf"}})
                    .ok);
    EXPECT_EQ(next_from_me(room, since)["content"]["msgtype"], "m.file");
    const fs::path png = dir_.path() / "mine" / "one.png";
    make_png(png, 64, 48);
    produced::add(png);
    // With `raw` false the picture is sent as a compressed copy, which is why the type and the
    // name checked below differ from the PNG that was picked.
    ASSERT_TRUE(invoke("send_photos", {{"paths", {png.string()}},
                                       {"raw", false},
                                       {"text", ""},
                                       {"html", nullptr},
                                       {"job", "pic"}})
                    .ok);
    const json picture = next_from_me(room, since)["content"];
    EXPECT_EQ(picture["msgtype"], "m.image");
    // The compressed copy is WebP: its name says so, not the original's ".png".
    EXPECT_EQ(picture["info"]["mimetype"], "image/webp") << picture;
    EXPECT_EQ(picture["body"], "one.webp") << picture;
    // For the document just the "up" stage is ruled out, since it does get checked and may report
    // that. The picture's job must report nothing whatsoever.
    EXPECT_TRUE(ups(outbox("pdf")).empty());
    EXPECT_TRUE(outbox("pic").empty()) << "compressed copies are not checked and their upload is the echo's";

    // 1 MiB and 3 MiB: the first is out at a quarter of the whole.
    Answered album = invoke("send_docs", {{"paths", {file("one.zip", std::string(1 << 20, '1')).string(),
                                                     file("three.zip", std::string(3 << 20, '3')).string()}},
                                          {"text", ""},
                                          {"html", nullptr},
                                          {"job", "album"}});
    ASSERT_TRUE(album.ok) << album.value;
    EXPECT_EQ(next_from_me(room, since)["content"]["msgtype"], "dm.diviridu.gallery");
    auto album_ups = ups(outbox("album"));
    // 1 MiB of 4 MiB is 0.25, so progress is counted in bytes over the whole album; counting files
    // would give 0.5. A quarter is exact in binary, so searching by equality works.
    EXPECT_NE(std::find(album_ups.begin(), album_ups.end(), 0.25), album_ups.end());
    EXPECT_TRUE(std::is_sorted(album_ups.begin(), album_ups.end()));
    EXPECT_DOUBLE_EQ(album_ups.back(), 1.0);
}

// Every case runs in both kinds of room, because the caption rules must come out the same while
// the media keys change places.
TEST_F(FilesLive, BlankCaptionsAreNoneAndTheRoomsEncryptionDecidesEveryItemsKey) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted room" : "plain room");
        const std::string room = peer_room(encrypted);
        open(room);
        std::int64_t since = mark();
        // In Matrix an attachment in an encrypted room is described by a `file` object that
        // carries its key, and one in a plain room by a bare `url`. Having both would give away
        // the address outside the encrypted part or leave readers to choose.
        const std::string key = encrypted ? "file" : "url", other = encrypted ? "url" : "file";
        auto media_once = [&](const json& object) {
            EXPECT_TRUE(object.contains(key)) << object;
            EXPECT_FALSE(object.contains(other)) << object;
        };

        // `filename` also stands for `formatted_body`: both are expected with a real caption and
        // absent without one.
        struct Case {
            const char* name;
            std::vector<std::string> names;
            std::string text;
            json html;
            json body;  // the message's body
            bool filename;
        };
        // A space, a newline and a no-break space together still count as no caption, and the HTML
        // beside a blank text is dropped even when it holds something. Without a caption a gallery
        // has an empty body and a single file has its name there. With one, the caption takes the
        // body and the name moves to `filename`.
        const Case cases[] = {
            {"gallery, blank caption", {"g1.pdf", "g2.pdf"}, " \n\u00a0", "<b> </b>", "", false},
            {"single, blank caption", {"s1.pdf"}, " \n\u00a0", nullptr, "s1.pdf", false},
            {"single, HTML beside a blank text", {"s2.pdf"}, "", "<b>x</b>", "s2.pdf", false},
            {"single sound with a caption", {"s3.mp3"}, "Послушай", "<i>Послушай</i>", "Послушай", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            json paths = json::array();
            for (const auto& n : c.names) paths.push_back(file(n, "%PDF-1.4 " + n).string());
            Answered sent = invoke("send_docs", {{"paths", paths}, {"text", c.text}, {"html", c.html}, {"job", c.name}});
            ASSERT_TRUE(sent.ok) << sent.value;
            const json got = next_from_me(room, since);
            // A field that is missing counts as not encrypted, so this also fails when a message
            // goes out in the clear in the encrypted room.
            EXPECT_EQ(got.value("encrypted", false), encrypted);
            const json& content = got["content"];
            EXPECT_EQ(content["body"], c.body);
            EXPECT_EQ(content.contains("filename"), c.filename) << content;
            EXPECT_EQ(content.contains("formatted_body"), c.filename) << content;
            // A gallery has its media in the entries of `itemtypes`, so each entry is looked at; a
            // single file has the keys on the message itself.
            if (c.names.size() > 1) {
                for (const auto& i : content["itemtypes"]) media_once(i);
            } else {
                media_once(content);
            }
        }
    }
}

TEST_F(FilesLive, AJobGoesToTheChatItWasStartedInWhicheverChatIsOpenWhenItSends) {
    const std::string first = peer_room(false), second = peer_room(false);
    open(first);
    std::int64_t since = mark();

    hold_scans(true);
    // Has to run in the background: a call that waits for its answer would sit behind the held
    // check, and the second chat could not be opened meanwhile.
    auto job = invoke_later("send_docs", {{"paths", {file("held.pdf", "%PDF-1.4 held\n").string()}},
                                          {"text", ""},
                                          {"html", nullptr},
                                          {"job", "held"}});
    // The chat may be switched only after the check has arrived. Before that the job might not
    // have started, and "the chat it was started in" could turn out to be the second one.
    ASSERT_TRUE(eventually([&] { return scans_held() == 1; }, std::chrono::seconds(30))) << "the check never came";
    open(second);
    // Released only now, with the second chat open, so the send surely happens after the switch.
    hold_scans(false);
    const Answered sent = job.get();
    ASSERT_TRUE(sent.ok) << sent.value;
    EXPECT_EQ(sent.raw, R"({"sent":1,"total":1,"blocked":[]})");
    EXPECT_EQ(next_from_me(first, since)["content"]["body"], "held.pdf");

    // A job that names its chat goes there, whichever is open.
    Answered named = invoke("send_docs", {{"paths", {file("named.pdf", "%PDF-1.4 named\n").string()}},
                                          {"text", ""},
                                          {"html", nullptr},
                                          {"job", "named"},
                                          {"room", first}});
    // The second chat is still open here, so the `room` argument alone can have led the file to
    // the first.
    ASSERT_TRUE(named.ok) << named.value;
    EXPECT_EQ(next_from_me(first, since)["content"]["body"], "named.pdf");
    // Counting from 0 takes in the second room's whole time, so this covers both jobs at once.
    nothing_since(second, 0);
}

}  // namespace
}  // namespace drelt::app::test
