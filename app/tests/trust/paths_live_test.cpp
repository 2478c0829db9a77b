// Paths named by the page, through the dispatcher as the page sends them, signed in to the test homeserver
// with the stand-in helper service: a path is read only when the user handed its file over, or the program
// wrote it for the page to send; the rest of the data folder and a draft's picture named elsewhere are
// refused and read nothing.
#include <glib.h>
#include <gtest/gtest.h>

#include "drelt/core/base/lib.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/http.hpp"
#include "files/media_win.hpp"
#include "files/produced.hpp"
#include "pictures.hpp"
#include "shell_live.hpp"

namespace drelt::app {
namespace {

namespace ts = drelt::testsupport;
namespace fs = std::filesystem;
using nlohmann::json;
using test::Answered;

std::string uri_of(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class PageNamedPaths : public test::ShellLiveTest {
protected:
    void SetUp() override {
        if (!make_core()) GTEST_SKIP() << "needs the homeserver and the fake service (tests/env/session)";
        produced::forget_all();
        me_ = ts::register_user("tp");
        ASSERT_NO_FATAL_FAILURE(sign_in(me_));
        const json made = ts::client_call(me_, "POST", "/_matrix/client/v3/createRoom",
                                          {{"name", ts::unique_name("пути")}, {"preset", "private_chat"}});
        room_ = made.value("room_id", "");
        ASSERT_FALSE(room_.empty()) << made;
        ASSERT_TRUE(eventually([&] { return row_of(core_->state(), room_) != nullptr; }));
    }
    void TearDown() override {
        produced::forget_all();
        produced::set_clipboard_files(nullptr);
    }

    fs::path data() const { return dir_.path() / "drelt"; }
    fs::path picture(const fs::path& file) {
        fs::create_directories(file.parent_path());
        test::make_jpeg(file, 64, 48);
        return file;
    }

    // The command's answer for one picture path; the room and the user stay as the test made them.
    Answered named(const std::string& command, const fs::path& path, const std::string& caption = "") {
        if (command == "my_photo") return invoke("my_photo", {{"path", path.string()}});
        if (command == "wall_photo") return invoke("wall_photo", {{"path", path.string()}});
        if (command == "group_photo")
            return invoke("group_photo", {{"room", room_}, {"path", path.string()}});
        return invoke("send_photos", {{"paths", {path.string()}},
                                      {"raw", command == "send_photos raw"},
                                      {"text", caption},
                                      {"job", "j"},
                                      {"room", room_}});
    }

    json state(const std::string& type) {
        return ts::client_call(
            me_, "GET",
            "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room_) + "/state/" + type + "/");
    }
    // The room's messages as the server holds them; with a caption, those that carry it.
    std::size_t pictures_sent(const std::string& caption = "") {
        const json got = ts::client_call(
            me_, "GET",
            "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room_) + "/messages?dir=b&limit=50");
        std::size_t n = 0;
        for (const auto& e : got.value("chunk", json::array())) {
            if (e.value("type", "") != "m.room.message") continue;
            const json content = e.value("content", json::object());
            n += caption.empty() || content.dump().find(caption) != std::string::npos;
        }
        return n;
    }
    bool has_avatar() {
        const json got = ts::client_call(
            me_, "GET",
            "/_matrix/client/v3/profile/" + matrix::api::encode_segment(me_.user_id) + "/avatar_url");
        return got.value("avatar_url", json()).is_string();
    }

    ts::Account me_;
    std::string room_;
};

const char* const kCommands[] = {"my_photo", "wall_photo", "group_photo", "send_photos raw", "send_photos"};

TEST_F(PageNamedPaths, OnlyWhatTheUserHandedOverOrTheProgramWroteForThePageIsRead) {
    // Pictures every command could read, were it to look.
    const fs::path never = picture(dir_.path() / "elsewhere" / "never.jpg");
    const fs::path refused[] = {
        never,
        picture(data() / "mx" / "store.jpg"),
        picture(data() / "journal" / "journal.jpg"),
        picture(data() / "call" / "webview" / "site.jpg"),
        picture(data() / "cache" / "media" / "fetched.jpg"),
        data() / "out" / ".." / "prefs.jpg",
    };
    picture(data() / "prefs.jpg");
    for (const char* command : kCommands) {
        for (const auto& path : refused) {
            const Answered a = named(command, path);
            EXPECT_FALSE(a.ok) << command << " read " << path << ": " << a.raw;
        }
    }
    EXPECT_FALSE(fs::exists(data() / "wall.jpg")) << "a wallpaper was made of a refused file";
    EXPECT_FALSE(has_avatar());
    EXPECT_FALSE(state("m.room.avatar").contains("url"));
    EXPECT_EQ(pictures_sent(), 0u);
    EXPECT_NE(journal_text().find("файл не от пользователя: не читаю"), std::string::npos);

    // Picked in a dialog, dropped, pasted, stashed, or prepared by the program: each still works.
    const fs::path picked = picture(dir_.path() / "home" / "picked.jpg");
    produced::add(picked);
    const fs::path dropped = picture(dir_.path() / "home" / "dropped one.jpg");
    produced::add_uri_list(uri_of(dropped) + "\r\n");
    const fs::path pasted = picture(dir_.path() / "home" / "pasted.jpg");
    produced::set_clipboard_files([pasted] { return std::vector<fs::path>{pasted}; });
    const std::string bytes = test::read_bytes(never);
    auto stashed = media_win::stash_bytes(
        core::lib::out_dir(),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        "stashed.jpg");
    ASSERT_TRUE(stashed) << stashed.error();
    const fs::path staged = picture(data() / "cache" / "save" / "staged.jpg");
    const struct {
        const char* command;
        fs::path path;
    } works[] = {
        {"my_photo", picked},    {"wall_photo", dropped},
        {"group_photo", pasted}, {"send_photos raw", fs::path(*stashed)},
        {"send_photos", staged},
    };
    for (const auto& w : works) {
        const Answered a = named(w.command, w.path, "годится");
        EXPECT_TRUE(a.ok) << w.command << " " << w.path << ": " << a.value;
    }
    EXPECT_TRUE(fs::exists(data() / "wall.jpg"));
    EXPECT_TRUE(has_avatar());
    EXPECT_TRUE(state("m.room.avatar").contains("url"));
    // The queue sends in order: whatever a refusal let through would be there before these two.
    EXPECT_TRUE(eventually([&] { return pictures_sent("годится") == 2; }));
    EXPECT_EQ(pictures_sent(), 2u);
}

// A draft's pictures are plain names of its own folder: a stored name that is a path elsewhere, or climbs
// out, is dropped with its block and nothing is read for it.
TEST_F(PageNamedPaths, ADraftsPictureIsAPlainNameOfItsFolder) {
    const std::string room = "!a:b";
    const fs::path folder = data() / "article" / hex(room);
    picture(folder / "kept.jpg");
    picture(data() / "article" / "x");
    const fs::path outside = picture(dir_.path() / "elsewhere" / "secret.jpg");
    const json blocks = json::array({{{"t", "p"}, {"x", "текст"}},
                                     {{"t", "img"}, {"f", "/etc/hostname"}, {"w", 10}},
                                     {{"t", "img"}, {"f", "../x"}, {"w", 10}},
                                     {{"t", "img"}, {"f", outside.string()}, {"w", 10}},
                                     {{"t", "img"}, {"f", ".."}, {"w", 10}},
                                     {{"t", "img"}, {"f", "kept.jpg"}, {"w", 10}}});
    core::test::write_file(folder / "doc.json", json{{"b", blocks}, {"room", room}, {"title", "T"}}.dump());
    const Answered a = invoke("draft_load", {{"room", room}});
    ASSERT_TRUE(a.ok) << a.value;
    const json& b = a.value["b"];
    ASSERT_EQ(b.size(), 2u) << b;
    EXPECT_EQ(b[0]["t"], "p");
    const std::string kept = (folder / "kept.jpg").string();
    EXPECT_EQ(b[1]["path"], kept);
    ASSERT_EQ(a.value["previews"].size(), 1u) << a.value["previews"];
    EXPECT_TRUE(a.value["previews"].contains(kept));
}

}  // namespace
}  // namespace drelt::app
