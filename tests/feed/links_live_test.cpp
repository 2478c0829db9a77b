// The real drelt, signed in to the test homeserver: a friend's link whose shown text names another host
// than its target asks before it opens, and after the run the data folder is the user's alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "drelt/testsupport/http.hpp"
#include "drelt/testsupport/peer.hpp"
#include "drelt/testsupport/testenv.hpp"
#include "live_page.hpp"

using namespace drelt::shelltest;
using nlohmann::json;
namespace fs = std::filesystem;
namespace ts = drelt::testsupport;

namespace {

class LinksLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_FAIL() << "no DISPLAY: run through scripts/test";
        live_ = std::make_unique<LivePage>("links", ts::homeserver_tls());
    }
    void TearDown() override { live_.reset(); }

    // Every entry of the data folder that its group or anyone else may use, with its mode.
    std::vector<std::string> open_to_others() const {
        std::vector<std::string> out;
        // These bits together are 077 in octal: a file with mode 0600 passes, one with 0640 is
        // listed.
        const auto others = fs::perms::group_all | fs::perms::others_all;
        for (fs::recursive_directory_iterator it(live_->data()), end; it != end; ++it) {
            // Looks at the entry itself, not at what a link points to. A symlink's own mode is
            // usually 0777 on Linux and doesn't govern access, so links are passed over.
            const auto st = it->symlink_status();
            if (st.type() == fs::file_type::symlink) continue;
            if ((st.permissions() & others) != fs::perms::none)
                out.push_back(fs::relative(it->path(), live_->data()).string());
        }
        return out;
    }
    std::unique_ptr<LivePage> live_;
};

// Gives null until the menu is visible with the question in it, then the text of its lines. It
// serves both as the condition to wait for and as the value to compare.
const char* kAsked = R"JS(
const m = document.getElementById('menu');
if (!m || m.hidden || !m.textContent.includes('Открыть ссылку?')) return null;
return [...m.querySelectorAll('.menuLine')].map((l) => l.textContent);
)JS";

TEST_F(LinksLive, ALinkShowingAnotherHostAsksAndTheDataFolderIsTheUsersAlone) {
    const auto me = ts::register_user("links");
    const auto bob = ts::register_user("linksbob");
    ts::Peer friend_("links-friend");
    friend_.must({{"cmd", "login"},
                  {"homeserver", ts::homeserver()},
                  {"user", bob.localpart},
                  {"password", bob.password}});
    const std::string room =
        friend_.must({{"cmd", "create_room"}, {"name", "Ссылки"}, {"invite", {me.user_id}}})["room_id"];
    ASSERT_FALSE(
        ts::client_call(me, "POST", "/_matrix/client/v3/join/" + ts::url_escape(room), json::object())
            .contains("failed"));

    ASSERT_TRUE(live_->start()) << "the page did not come up";
    // The mask keeps the special bits too, so only a plain 0700 is equal.
    EXPECT_EQ(fs::status(live_->data()).permissions() & fs::perms::mask, fs::perms::owner_all);
    ASSERT_TRUE(live_->sign_in(me, "Ссылки")) << "the chat row did not come";
    live_->page().run(
        "[...document.querySelectorAll('#rooms .row')].find((r) => r.textContent.includes('Ссылки'))"
        ".click(); return null;");
    // Sent once the chat has been clicked open, so it arrives while the page is running. The body
    // and the shown text name bank.example, while the target is evil.example.
    friend_.must({{"cmd", "send_text"},
                  {"room", room},
                  {"body", "https://bank.example/вход"},
                  {"html", "<a href=\"https://evil.example/вход\">https://bank.example/вход</a>"}});
    // A bare expression, spliced into two scripts: one waits until the link is found, the other
    // clicks it.
    const std::string link =
        "[...document.querySelectorAll('#feed .text a')].find((a) => "
        "a.textContent.includes('bank.example'))";
    ASSERT_TRUE(live_->has("return !!" + link + ";", 60000)) << "the message did not come";
    live_->page().run(link + ".click(); return null;");
    // kAsked has return statements of its own, so it is wrapped in a function called on the spot
    // to let its result be compared with null.
    ASSERT_TRUE(live_->has("return (() => {" + std::string(kAsked) + "})() !== null;", 5000))
        << "the link opened without asking";
    // Both lines must come from the target: its host, then the full address with the Cyrillic path
    // readable.
    EXPECT_EQ(live_->page().run(kAsked), json::array({"evil.example", "https://evil.example/вход"}));
    live_->page().run("document.querySelector('#menu .menuItem').click(); return null;");  // "Нет"
    EXPECT_TRUE(live_->has("const m = document.getElementById('menu'); return !m || m.hidden;", 5000));

    // Stopping comes before the walk, so the folder is judged as the run leaves it.
    live_->stop();
    // The walk below visits only what is inside the folder, so the folder's own mode is checked
    // here.
    EXPECT_EQ(fs::status(live_->data()).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(open_to_others(), std::vector<std::string>{});
    // Shows that the run did write into this folder, so the empty list above doesn't come from an
    // empty folder.
    EXPECT_TRUE(fs::exists(live_->data() / "journal" / "journal.log"));
}

}  // namespace
