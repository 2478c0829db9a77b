// `forward` against the homeserver, the stand-in antivirus and the peer: the copy the peer gets in the
// other chat, the answers that refuse one, the checks it costs, the chat's commands going on while its
// files download, and encrypted files sent into a chat without encryption without their keys.
#include "drelt/core/compose/forward.hpp"
#include "files_live.hpp"

namespace drelt::app::test {
namespace {

// A file the peer sends into the room: its message's content as the peer made it.
json peer_file(ts::Peer& peer, const fs::path& dir, const std::string& room, const std::string& name,
               const std::string& bytes, const std::string& mime = "application/pdf") {
    // The path on disk gets a "peer-" prefix while the message carries the bare name. The whole
    // answer of the peer is returned; callers pick "content" from it, which names the media by
    // "url" in a plain room and by "file", with its key, in an encrypted one.
    const fs::path path = dir / ("peer-" + name);
    core::test::write_file(path, bytes);
    return peer.must({{"cmd", "send_file"}, {"room", room}, {"path", path.string()}, {"name", name}, {"mimetype", mime}});
}

// The source room is plain and the target encrypted, so the peer reads each copy after decrypting
// it. Copies are compared as whole content, so a leftover relation, mention or edit field fails
// the test as surely as a wrong text.
TEST_F(FilesLive, ACopyIsMadeFromTheMessagesOwnEventAndRefusedWhereItCannotBe) {
    const std::string from = peer_room(false), to = peer_room(true);
    // An encrypted file of the peer's, to stand as an article's picture.
    const json picture = peer_file(*peer_, dir_.path(), to, "pic.png", "картинка статьи")["content"]["file"];
    open(from);
    // Each read through next_from_me moves this past one message of ours in the target. Every
    // forward that succeeds therefore has to be read before the next one, or the later comparisons
    // shift by a message.
    std::int64_t since = mark();
    auto forward = [&](const json& m, const std::string& target) {
        return invoke("forward", {{"id", m["id"]}, {"to", target}});
    };

    // Edited: the latest text only.
    ASSERT_TRUE(invoke("send", {{"text", "первый"}, {"html", nullptr}}).ok);
    json first = item_with_body(from, "первый");
    ASSERT_FALSE(first.is_null());
    ASSERT_TRUE(invoke("edit", {{"id", first["id"]}, {"text", "второй"}, {"html", nullptr}}).ok);
    // Waits for the server's JSON of the message and of its edit. The sent state alone does not
    // show that the edit has come back, and a forward made too early could not be expected to
    // carry "второй".
    ASSERT_TRUE(has_json(first["id"], true));
    ASSERT_TRUE(forward(first, to).ok);
    EXPECT_EQ(next_from_me(to, since)["content"], (json{{"msgtype", "m.text"}, {"body", "второй"}}));

    // A quoted reply: no relation, no mentions; the quote stays.
    peer_->must({{"cmd", "send_text"}, {"room", from}, {"body", "исходник"}});
    const json source = item(from, [](const json& m) { return m.value("body", "") == "исходник"; });
    // The quote "исх" is the first three letters of "исходник", so it sits at offset 0; the copy
    // carries the pair as "t" and "o".
    ASSERT_TRUE(invoke("reply", {{"id", source["id"]}, {"text", "ответ"}, {"html", nullptr}, {"quote", "исх"}, {"at", 0}}).ok);
    const json reply = item_with_body(from, "ответ");
    ASSERT_FALSE(reply.is_null());
    ASSERT_TRUE(has_json(reply["id"]));
    ASSERT_TRUE(forward(reply, to).ok);
    EXPECT_EQ(next_from_me(to, since)["content"],
              (json{{"msgtype", "m.text"}, {"body", "ответ"}, {"ru.dastrin.drelt.quote", {{"t", "исх"}, {"o", 0}}}}));

    // An own list, edited and checked: its text as it stands, no list.
    ASSERT_TRUE(invoke("todo_new", {{"title", "Дела"}, {"items", {"a", "b"}}, {"note", ""}}).ok);
    const json list = item_with_body(from, "Дела\n- a\n- b");
    ASSERT_FALSE(list.is_null());
    // `list` is a snapshot from before the edit and stays so: its body still says "b" later on.
    // What is used of it below is its ids, which go on pointing at the same message and the same
    // first item.
    ASSERT_TRUE(has_json(list["id"]));
    ASSERT_TRUE(invoke("todo_set", {{"list", list["event"]}, {"title", "Дела"}, {"items", {"a", "c"}}, {"note", "вечером"}}).ok);
    ASSERT_TRUE(invoke("todo_check", {{"list", list["event"]}, {"item", list["todo"]["i"][0]["id"]}, {"on", true}}).ok);
    ASSERT_TRUE(forward(list, to).ok);
    // The text is the title, one "- " line for each item, then the note. The new item "c" and the
    // note show, while the tick on "a" leaves no trace.
    EXPECT_EQ(next_from_me(to, since)["content"], (json{{"msgtype", "m.text"}, {"body", "Дела\n- a\n- c\nвечером"}}));

    // An article: mark and document kept, its picture neither fetched nor checked.
    const json doc = {{"v", 1}, {"b", {{{"t", "p"}, {"h", "Текст"}}, {{"t", "img"}, {"w", 4}, {"h", 3}, {"file", picture}}}}};
    const json article = {{"msgtype", "m.text"},
                          {"body", "Текст\n[картинка]"},
                          {"ru.dastrin.drelt.article", true},
                          {"ru.dastrin.drelt.doc", doc}};
    peer_->must({{"cmd", "send_event"}, {"room", from}, {"type", "m.room.message"}, {"content", article}});
    const json shown = item(from, [](const json& m) { return m.value("body", "") == "Текст\n[картинка]"; });
    ASSERT_FALSE(shown.is_null());
    // The count belongs to a service that other tests use too, so it is compared with its value
    // just before the forward, not with a fixed number.
    const int before = scans();
    std::size_t journal = core::test::journal_mark();
    ASSERT_TRUE(forward(shown, to).ok);
    // Equality covers the picture's "file" block as well: going into an encrypted room, the
    // article keeps the same upload and the same key.
    EXPECT_EQ(next_from_me(to, since)["content"], article);
    EXPECT_EQ(scans(), before);
    EXPECT_EQ(journal_count(journal, "к пересылке пришла"), 0u);

    // Refusals: a message still queued; a gallery with one threat; a chat that is no chat, after the check.
    {
        ts::Hold hold({.method = "PUT", .path = "/send/m.room.message/", .body = "застрял"});
        ASSERT_TRUE(invoke("send", {{"text", "застрял"}, {"html", nullptr}}).ok);
        // Once the request is caught the message is surely on its way and unanswered, which is the
        // state the refusal needs.
        ASSERT_TRUE(hold.wait_caught(1));
        // The last argument drops the demand for a sent state and an event id. A held message has
        // neither, and the default lookup would find nothing.
        const json echo = item_with_body(from, "застрял", false);
        journal = core::test::journal_mark();
        EXPECT_EQ(forward(echo, to).value, "Сообщение ещё отправляется.");
        EXPECT_EQ(journal_count(journal, "! пересылка: Сообщение ещё отправляется."), 1u);
    }
    const json clean = peer_file(*peer_, dir_.path(), from, "чистый.pdf", "%PDF-1.4 clean\n")["content"];
    const json bad = peer_file(*peer_, dir_.path(), from, "eicar.txt", eicar(), "text/plain")["content"];
    // The clean file stands first and the threat second, so a check that stopped after the first
    // item would let the album through.
    const json gallery = {{"msgtype", "dm.diviridu.gallery"},
                          {"body", "альбом"},
                          {"itemtypes", {{{"itemtype", "m.file"}, {"body", "чистый.pdf"}, {"info", clean["info"]}, {"url", clean["url"]}},
                                         {{"itemtype", "m.file"}, {"body", "eicar.txt"}, {"info", bad["info"]}, {"url", bad["url"]}}}}};
    peer_->must({{"cmd", "send_event"}, {"room", from}, {"type", "m.room.message"}, {"content", gallery}});
    const json album = item(from, [](const json& m) { return m.value("body", "") == "альбом"; });
    ASSERT_FALSE(album.is_null());
    // Taken before the album is refused, so the marker check at the end covers that forward and
    // the signed-out one too.
    const std::int64_t quiet = mark();
    EXPECT_EQ(forward(album, to).value, "Антивирус нашёл угрозу (Eicar-Test-Signature) — такой файл переслать нельзя.");
    // The album also holds a file of this name; file_item passes it over because it has a second
    // file.
    const json file_message = file_item(from, "чистый.pdf");
    journal = core::test::journal_mark();
    EXPECT_EQ(invoke("forward", {{"id", file_message["id"]}, {"to", "abc"}}).value, "неверный адрес чата");
    EXPECT_EQ(journal_count(journal, "файл к пересылке пришла"), 1u) << "the file is checked before the target is read";
    // Signed out with the chat still open: that is the answer, before any file is fetched.
    std::shared_ptr<core::Client> client = run(core_->take_client());
    journal = core::test::journal_mark();
    EXPECT_EQ(invoke("forward", {{"id", file_message["id"]}, {"to", to}}).value, "ещё не вошли");
    // The piece looked for is shorter than the one above, so it also catches journal lines that
    // word the arrival of a file differently.
    EXPECT_EQ(journal_count(journal, "к пересылке"), 0u) << "nothing fetched";
    // The client was moved out of the core, so it has to be handed back for the core to be signed
    // in again.
    run(core_->put_client(std::move(client)));
    // The marker goes out through the account's own token, not the core. Had a refused forward
    // reached the room, the peer would get it first and the bodies would differ.
    nothing_since(to, quiet);
}

// Both rooms are plain, so a copy can name the very same media and its "url" can be compared with
// the original's.
TEST_F(FilesLive, AFileCheckedBeforeCostsNoNewCheckAndTheChatGoesOnWhileAForwardDownloads) {
    const std::string from = peer_room(false), to = peer_room(false);
    open(from);
    std::int64_t since = mark();
    const json original = peer_file(*peer_, dir_.path(), from, "доклад.pdf", "%PDF-1.4 report\n")["content"];
    const json report = file_item(from, "доклад.pdf");
    ASSERT_FALSE(report.is_null());

    const int before = scans();
    ASSERT_TRUE(invoke("forward", {{"id", report["id"]}, {"to", to}}).ok);
    // With 4 checks before, the first forward makes it 5 and the second leaves it at 5.
    EXPECT_EQ(scans(), before + 1);
    ASSERT_TRUE(invoke("forward", {{"id", report["id"]}, {"to", to}}).ok);
    EXPECT_EQ(scans(), before + 1) << "the verdict of the first check is kept";
    EXPECT_EQ(next_from_me(to, since)["content"]["url"], original["url"]) << "the same media, not uploaded again";
    EXPECT_EQ(next_from_me(to, since)["content"]["url"], original["url"]);

    const json second = peer_file(*peer_, dir_.path(), from, "второй.pdf", "%PDF-1.4 second\n")["content"];
    const std::string url = second["url"];
    const json slow = file_item(from, "второй.pdf");
    ASSERT_FALSE(slow.is_null());
    ts::Hold hold({.method = "GET", .path = "/media/download/localhost/" + url.substr(url.rfind('/') + 1)});
    // Runs on its own thread because invoke waits for the answer, which cannot come while the
    // download is held.
    auto copying = invoke_later("forward", {{"id", slow["id"]}, {"to", to}});
    ASSERT_TRUE(hold.wait_caught(1));
    const Answered reacted = invoke("react", {{"id", report["id"]}, {"key", "👍"}});
    EXPECT_TRUE(reacted.ok) << reacted.value;
    // A wait of zero seconds just asks whether the forward is done. It must not be, or the
    // reaction would prove nothing about running beside it.
    EXPECT_EQ(copying.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the forward waits for its file";
    // Must come before get(), which would otherwise wait on a download still being held.
    hold.release();
    const Answered copied = copying.get();
    EXPECT_TRUE(copied.ok) << copied.value;
    EXPECT_EQ(next_from_me(to, since)["content"]["url"], second["url"]);
}

TEST_F(FilesLive, EncryptedFilesForwardedIntoAChatWithoutEncryptionGoUpAgainWithoutTheirKeys) {
    const std::string sealed = peer_room(true), open_chat = peer_room(false);
    open(sealed);
    std::int64_t since = mark();
    // Searches the whole serialized copy, so a key or address left at any depth is found. Both are
    // plain ASCII that JSON writes unescaped, so a text search is enough.
    auto no_key_of = [](const json& copy, const json& file) {
        EXPECT_EQ(copy.dump().find(file["key"]["k"].get<std::string>()), std::string::npos) << "a key went into the clear";
        EXPECT_EQ(copy.dump().find(file["url"].get<std::string>()), std::string::npos) << "the sealed upload is named";
    };
    // `source` is merged into the request: either {"mxc": ...} for plain media or {"file": ...}
    // for an upload the peer must decrypt with the key given there.
    auto bytes_at = [&](const json& source) {
        const fs::path got = dir_.path() / ts::unique_name("got");
        json request{{"cmd", "download"}, {"path", got.string()}};
        request.update(source);
        peer_->must(request);
        return core::test::read_file(got);
    };

    // The peer's file: plain media now, the same bytes.
    const json theirs = peer_file(*peer_, dir_.path(), sealed, "секрет.pdf", "%PDF-1.4 secret\n")["content"];
    const json secret = file_item(sealed, "секрет.pdf");
    ASSERT_FALSE(secret.is_null());
    ASSERT_TRUE(invoke("forward", {{"id", secret["id"]}, {"to", open_chat}}).ok);
    const json plain = next_from_me(open_chat, since)["content"];
    EXPECT_FALSE(plain.contains("file"));
    no_key_of(plain, theirs["file"]);
    EXPECT_EQ(bytes_at({{"mxc", plain["url"]}}), "%PDF-1.4 secret\n");

    // Our own album: every item plain.
    ASSERT_TRUE(invoke("send_docs", {{"paths", {file("x.pdf", "%PDF-1.4 x\n").string(), file("y.pdf", "%PDF-1.4 y\n").string()}},
                                     {"text", "альбом"},
                                     {"html", nullptr},
                                     {"job", "album"}})
                    .ok);
    const json album = item_with_body(sealed, "альбом");
    ASSERT_FALSE(album.is_null());
    ASSERT_TRUE(has_json(album["id"]));
    ASSERT_TRUE(invoke("forward", {{"id", album["id"]}, {"to", open_chat}}).ok);
    const json copy = next_from_me(open_chat, since)["content"];
    // The size is asserted first, since the second item is read by index below.
    ASSERT_EQ(copy["itemtypes"].size(), 2u);
    EXPECT_TRUE(core::chat::sealed_files(copy).empty()) << copy;
    // Reading the second item shows that the album kept its order and that later files were
    // uploaded again, not just the first.
    EXPECT_EQ(bytes_at({{"mxc", copy["itemtypes"][1]["url"]}}), "%PDF-1.4 y\n");

    // An article's picture: a new upload under a key of its own.
    const json picture = peer_file(*peer_, dir_.path(), sealed, "pic.png", "картинка статьи", "image/png")["content"]["file"];
    const json doc = {{"v", 1}, {"b", {{{"t", "img"}, {"w", 4}, {"h", 3}, {"file", picture}}}}};
    peer_->must({{"cmd", "send_event"},
                 {"room", sealed},
                 {"type", "m.room.message"},
                 {"content", {{"msgtype", "m.text"},
                              {"body", "[картинка]"},
                              {"ru.dastrin.drelt.article", true},
                              {"ru.dastrin.drelt.doc", doc}}}});
    const json article = item(sealed, [](const json& m) { return m.value("body", "") == "[картинка]"; });
    ASSERT_FALSE(article.is_null());
    ASSERT_TRUE(invoke("forward", {{"id", article["id"]}, {"to", open_chat}}).ok);
    const json moved = next_from_me(open_chat, since)["content"];
    EXPECT_EQ(moved["ru.dastrin.drelt.article"], true);
    // The picture stays an encrypted upload even in the plain room. Its key is readable there, but
    // it opens this new upload and not the one in the sealed chat.
    const json fresh = moved["ru.dastrin.drelt.doc"]["b"][0]["file"];
    no_key_of(moved, picture);
    EXPECT_EQ(bytes_at({{"file", fresh}}), "картинка статьи");
}

}  // namespace
}  // namespace drelt::app::test
