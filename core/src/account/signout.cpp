// Signing this computer out, and the local wipe.
#include "drelt/core/account/signout.hpp"

#include <algorithm>
#include <set>

#include "drelt/core/ai/talk.hpp"
#include "drelt/core/astro/astro.hpp"
#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/chat/hidden.hpp"
#include "drelt/core/groups/group_state.hpp"
#include "drelt/core/lists/lists.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/link_state.hpp"
#include "drelt/core/state/matrix_account.hpp"
#include "drelt/core/vault/vault.hpp"

namespace drelt::core::settings {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<fs::path> session_folders() {
    const fs::path base = lib::data_dir();
    if (base.empty()) return {};
    std::vector<fs::path> out = {base / "mx",           base / "article",         base / "feed-img",
                                 base / "out",          base / "cache" / "open",  base / "cache" / "media",
                                 base / "cache" / "save", base / "proto"};
    // Stores a sign-in set aside because their key entry was gone: the key goes with this wipe too.
    std::error_code ec;
    std::vector<fs::path> kept;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("mx.kept")) kept.push_back(it->path());
    std::sort(kept.begin(), kept.end());
    out.insert(out.end(), kept.begin(), kept.end());
    return out;
}

asio::awaitable<void> wipe_session(std::shared_ptr<Core> core, std::string reason) {
    core->raise_generation();
    // A QR sign-in left waiting belongs to no one now: its meeting, note and count go too.
    link::clear(*core);
    // The conversation socket carries the ending session's token: it goes first.
    co_await talk::close(*core);
    (void)vault::lock(core->vault(), reason);
    co_await core->stop_sync();
    {
        auto chat = co_await core->chat_slot();
        chat.slot().reset();
    }
    co_await core->take_client();
    co_await core->forget_identity();
    // The circle's chart, reading and birth belong to this account; the next one starts without them.
    astro::forget_account();
    // So do the chats it removed here, its missed calls, the messages it hid, the account data it wrote
    // lately, its lists and its vault room: none of them may show to, or answer for, the next account.
    core->forget_account_sets();
    core->change_missed([](std::set<std::string>& rooms) {
        rooms.clear();
        std::error_code ec;
        if (const fs::path file = lib::missed_file(); !file.empty()) {
            fs::remove(file, ec);
            fs::remove(file.string() + ".tmp", ec);
        }
    });
    chat::hidden_events().forget();
    lists::forget(*core);
    vault::forget(core->vault());
    for (const char* entry : {lib::session_entry, lib::db_key_entry}) {
        // A secret left behind would let the next user of this computer back in: say so.
        if (auto removed = lib::secrets().remove(entry); !removed)
            journal::write(true, std::string("выход: секрет «") + entry + "» не удалился: " +
                                     (removed.error().cause.empty() ? "хранилище секретов недоступно"
                                                                    : removed.error().cause));
    }
    for (const auto& folder : session_folders()) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec))) continue;
        fs::remove_all(folder, ec);
        if (ec) journal::write(true, "выход: папка не стёрлась");
    }
}

asio::awaitable<Status> logout(std::shared_ptr<Core> core) {
    auto c = co_await group::connect(*core);
    if (!c) co_return fail(std::move(c.error()));
    core->set_signing_out(true);
    auto mx = c->account->mx();
    auto done = co_await mx->logout();
    if (!done) {
        core->set_signing_out(false);
        journal::write(true, "выход: сервер не ответил: " + done.error().describe());
        co_return fail(std::string("Нет соединения с сервером — выйти не получилось."));
    }
    mx.reset();
    c->account.reset();
    c->sync.reset();
    co_await wipe_session(core, "выход из аккаунта");
    core->set_signing_out(false);
    core->set_logged_out();
    journal::write(false, "вышел из аккаунта: сессия, переписка и черновики стёрты");
    co_return Status{};
}

}  // namespace drelt::core::settings
