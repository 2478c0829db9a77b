// The group commands as the page invokes them, against the test homeserver and the stand-in helper
// service: the group photo made from a picture file (square, never enlarged, described as it really
// is), a file that is no picture, and the page photo that follows a group with a join link or a public
// address to the service, and only such a group.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/vault/vaultdata_codes.hpp"
#include "drelt/matrix/api/request.hpp"
#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "commands/dispatcher.hpp"
#include "files/produced.hpp"
#include "live_core.hpp"
#include "pictures.hpp"

namespace drelt::app {
namespace {

namespace ts = drelt::testsupport;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using core::test::ScopedEnv;

struct Answered {
    bool ok = false;
    json value;  // the answer, or the error text as a JSON string
};

class GroupPhotoLive : public core::test::LiveCoreTest {
protected:
    GroupPhotoLive() : service_("DRELT_SERVICE_URL", std::getenv("DRELT_TEST_FAKE") ? std::getenv("DRELT_TEST_FAKE") : "") {}
    ~GroupPhotoLive() override {
        if (!core_) return;
        auto body = [](std::shared_ptr<core::Core> c) -> asio::awaitable<bool> {
            c->raise_generation();
            if (auto s = co_await c->take_sync()) co_await s->stop();
            co_await c->take_client();
            co_return true;
        };
        run(body(core_));
        std::this_thread::sleep_for(300ms);
    }

    void SetUp() override {
        if (!std::getenv("DRELT_TEST_FAKE") || !std::getenv("DRELT_TEST_HS"))
            GTEST_SKIP() << "needs the homeserver and the fake service (tests/env/session)";
        me_ = ts::register_user("gp");
        core_ = core::Core::create({});
        account_ = sign_in_as(core_, me_);
        ASSERT_TRUE(account_);
        dispatcher_ = std::make_unique<Dispatcher>(Context{core_, nullptr}, io_.get_executor());
    }

    Answered invoke(const std::string& name, json args) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Answered> out;
        Invocation inv;
        inv.name = name;
        inv.args = std::move(args);
        inv.responder = Responder([&](bool ok, std::string text) {
            std::lock_guard lk(m);
            out = Answered{ok, json::parse(text)};
            cv.notify_all();
        });
        dispatcher_->invoke(std::move(inv));
        std::unique_lock lk(m);
        cv.wait_for(lk, 120s, [&] { return out.has_value(); });
        return out ? *out : Answered{false, "no answer"};
    }

    json call(const std::string& method, const std::string& path, json body = json::object()) {
        auto answer = ts::http(ts::homeserver() + path, {.method = method,
                                                         .body = method == "GET" ? "" : body.dump(),
                                                         .token = me_.access_token});
        if (answer.status != 200) throw std::runtime_error(method + " " + path + ": " + answer.body + answer.error);
        return answer.json();
    }
    static std::string state_path(const std::string& room, const std::string& type) {
        return "/_matrix/client/v3/rooms/" + matrix::api::encode_segment(room) + "/state/" +
               matrix::api::encode_segment(type) + "/";
    }
    std::string new_group(const std::string& name) {
        auto made = invoke("group_new", {{"name", name}, {"topic", ""}, {"users", json::array()}});
        EXPECT_TRUE(made.ok) << made.value;
        const std::string room = made.value.get<std::string>();
        EXPECT_TRUE(eventually([&] {
            for (const auto& r : core_->state().rooms)
                if (r.id == room) return true;
            return false;
        }));
        return room;
    }
    // The whole room photo as the server keeps it.
    std::string photo_bytes(const std::string& mxc) {
        const std::string rest = mxc.substr(std::strlen("mxc://"));
        auto answer = ts::http(ts::homeserver() + "/_matrix/client/v1/media/download/" + rest, {.token = me_.access_token});
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.body;
    }

    // What the stand-in service last received for the room's page photo, and how often.
    json face_seen(const std::string& room) {
        auto r = ts::http(ts::fake_service() + "/_test/seen?path=%2Fgroup%2Fface&room=" + ts::url_escape(room),
                          {.ca_file = ts::test_ca()});
        EXPECT_EQ(r.status, 200) << r.body << r.error;
        return r.json();
    }
    // The page photo tasks run on their own: until the service has had so many requests for the room.
    json face_after(const std::string& room, int count) {
        json seen;
        eventually([&] { return (seen = face_seen(room))["count"] == count; }, 30s);
        return seen;
    }
    std::string journal_text() {
        std::string all;
        for (const auto& l : core::test::journal_lines_since(journal_mark_)) all += l + "\n";
        return all;
    }
    static std::string base64_decode(const std::string& text) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned value = 0;
        int bits = 0;
        for (char c : text) {
            const auto at = alphabet.find(c);
            if (at == std::string::npos) break;
            value = (value << 6) | static_cast<unsigned>(at);
            if ((bits += 6) >= 8) out += static_cast<char>((value >> (bits -= 8)) & 0xFF);
        }
        return out;
    }

    std::size_t journal_mark_ = core::test::journal_mark();
    ScopedEnv service_;
    ts::Account me_;
    std::shared_ptr<core::Core> core_;
    std::shared_ptr<core::MatrixAccount> account_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(GroupPhotoLive, APhotoIsTheMiddleSquareNeverEnlargedAndSaysItsRealSize) {
    const std::string room = new_group("Фото");
    struct Case {
        int width, height;
        int side;
    };
    // Red bands left and right of a green middle exactly as wide as the picture is high.
    for (const Case c : {Case{4000, 3000, 512}, Case{300, 200, 200}}) {
        const fs::path file = dir_.path() / ("p" + std::to_string(c.width) + ".png");
        test::make_bands_png(file, c.width, c.height, (c.width - c.height) / 2, (c.width + c.height) / 2);
        produced::add(file);  // picked in the dialog
        auto set = invoke("group_photo", {{"room", room}, {"path", file.string()}});
        ASSERT_TRUE(set.ok) << set.value;
        EXPECT_EQ(set.value, nullptr);
        const json avatar = call("GET", state_path(room, "m.room.avatar"));
        const std::string bytes = photo_bytes(avatar["url"]);
        EXPECT_EQ(avatar["info"], (json{{"h", c.side}, {"w", c.side}, {"size", bytes.size()}, {"mimetype", "image/jpeg"}}))
            << c.width;
        auto look = test::look_at(bytes);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->loader, "VipsForeignLoadJpegBuffer");
        EXPECT_EQ(look->width, c.side);
        EXPECT_EQ(look->height, c.side);
        EXPECT_LT(look->red, 8) << "a red band of the edges came along";
        EXPECT_GT(look->green, 240);
    }
    EXPECT_NE(journal_text().find("фото группы сменено"), std::string::npos);
    // A group without a link or address has no page photo to follow.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(face_seen(room)["count"], 0);
}

TEST_F(GroupPhotoLive, AFileThatIsNoPictureChangesNothing) {
    const std::string room = new_group("Текст");
    const fs::path photo = dir_.path() / "photo.png";
    test::make_png(photo, 64, 64);
    produced::add(photo);
    ASSERT_TRUE(invoke("group_photo", {{"room", room}, {"path", photo.string()}}).ok);
    const json before = call("GET", state_path(room, "m.room.avatar"));

    const fs::path text = dir_.path() / "notes.png";
    core::test::write_file(text, "это просто текст, а не картинка\n");
    produced::add(text);
    produced::add(dir_.path() / "nothing.jpg");
    auto refused = invoke("group_photo", {{"room", room}, {"path", text.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Это не картинка.");
    auto missing = invoke("group_photo", {{"room", room}, {"path", (dir_.path() / "nothing.jpg").string()}});
    EXPECT_EQ(missing.value, "Это не картинка.");
    EXPECT_EQ(call("GET", state_path(room, "m.room.avatar")), before);
}

TEST_F(GroupPhotoLive, ThePagePhotoFollowsOnlyAGroupWithALinkOrAnAddress) {
    const std::string room = new_group("Страница");
    const fs::path file = dir_.path() / "big.jpg";
    test::make_jpeg(file, 1600, 1200);
    produced::add(file);
    // No photo yet: making a link withdraws whatever page photo there was.
    auto link = invoke("group_link", {{"room", room}, {"reset", false}});
    ASSERT_TRUE(link.ok) << link.value;
    json seen = face_after(room, 1);
    EXPECT_EQ(seen["last"]["method"], "DELETE");

    // A photo set on a group with a link: its small copy goes to the page, with the session's token.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : core_->state().rooms)
            if (r.id == room) return true;
        return false;
    }));
    ASSERT_TRUE(eventually([&] {
        auto sheet = invoke("group_info", {{"room", room}, {"wrote", json::array()}});
        return sheet.ok && sheet.value["link"] == link.value;
    }));
    ASSERT_TRUE(invoke("group_photo", {{"room", room}, {"path", file.string()}}).ok);
    seen = face_after(room, 2);
    EXPECT_EQ(seen["last"]["method"], "PUT");
    EXPECT_EQ(seen["last"]["content_type"], "image/jpeg");
    EXPECT_EQ(seen["last"]["authorization"], "Bearer " + account_->access_token().value_or(""));
    auto face = test::look_at(base64_decode(seen["last"]["body"]));
    ASSERT_TRUE(face);
    EXPECT_EQ(face->loader, "VipsForeignLoadJpegBuffer");
    EXPECT_EQ(face->width, 320);
    EXPECT_EQ(face->height, 320);

    // Removed: the page photo is withdrawn.
    ASSERT_TRUE(invoke("group_photo", {{"room", room}, {"path", nullptr}}).ok);
    EXPECT_EQ(call("GET", state_path(room, "m.room.avatar")), json::object());
    seen = face_after(room, 3);
    EXPECT_EQ(seen["last"]["method"], "DELETE");

    // Made public with a photo: the page task downloads the room photo and puts its small copy.
    ASSERT_TRUE(invoke("group_photo", {{"room", room}, {"path", file.string()}}).ok);
    face_after(room, 4);
    auto address = ts::unique_name("page");
    for (char& ch : address)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    auto typed = invoke("group_type", {{"room", room}, {"address", address}});
    ASSERT_TRUE(typed.ok) << typed.value;
    seen = face_after(room, 5);
    EXPECT_EQ(seen["last"]["method"], "PUT");
    const std::string text = journal_text();
    EXPECT_NE(text.find("фото группы убрано"), std::string::npos);
    EXPECT_NE(text.find("фото группы для страницы ссылки обновлено"), std::string::npos);
}

}  // namespace
}  // namespace drelt::app
