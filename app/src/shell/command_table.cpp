// The closed list of the commands the page may invoke: name, kind, what the body takes, argument keys and
// types in decoding order, and the body. A row marked `pending` belongs to a part of the program that is not
// built yet: it decodes its arguments like every other row and answers that it is not there yet.
#include "drelt/core/ai/brain.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/chat/open_chat.hpp"
#include "drelt/core/chats/direct.hpp"
#include "drelt/core/chats/room_cmds.hpp"
#include "drelt/core/lists/lists.hpp"
#include "drelt/core/lists/spend.hpp"
#include "drelt/core/session/link.hpp"
#include "drelt/core/session/session.hpp"
#include "drelt/core/state/account.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/state/open.hpp"
#include "drelt/core/vault/vault.hpp"
#include "bodies/account_cmds.hpp"
#include "bodies/ai_cmds.hpp"
#include "bodies/astro_cmds.hpp"
#include "bodies/main_compose.hpp"
#include "bodies/peer.hpp"
#include "bodies/settings.hpp"
#include "bodies/stores.hpp"
#include "commands/dispatcher.hpp"
#include "files/clipboard.hpp"
#include "files/dialogs.hpp"
#include "files/drafts.hpp"
#include "files/main_files.hpp"
#include "files/main_media.hpp"
#include "panel/call.hpp"
#include "panel/call_host.hpp"
#include "panel/call_ring.hpp"
#include "panel/panel.hpp"
#include "panel/shell_state.hpp"
#include "shell/hotkey.hpp"
#include "shell/start.hpp"
#include "shell/update.hpp"

namespace drelt::app {
namespace {

// The two handler slots of a row. The builders below fill one and leave the other null, and row()
// copies both into the CommandEntry, so the table can hold plain functions and coroutines side by
// side.
struct Body {
    SyncBody s = nullptr;
    AsyncBody a = nullptr;
};
// Wraps a handler that returns its Answer directly. It has no point at which it could wait, so a
// body that must await the core belongs under async() instead.
constexpr Body sync(SyncBody b) {
    return {b, nullptr};
}
// Wraps a coroutine handler. Such a body holds its Call only by reference, so the Call has to stay
// alive until the coroutine has finished, across each suspension in between.
constexpr Body async(AsyncBody b) {
    return {nullptr, b};
}
constexpr Body pending{};

// `Core::state`: the run state as the page renders it. Asked with `since`, the mark of the snapshot the
// page holds: {"mark"} alone while that is still the snapshot, else {"mark", "snap"}.
Answer core_state(Call& call) {
    // Null when the page sent no `since`. The `state` row declares it opt_text, so leaving it out
    // is a normal request and not a decoding error.
    const std::string* since = call.maybe<std::string>("since");
    // Here the state goes out bare, without the mark wrapper, so the caller gets a different shape
    // from one that sends `since`. Reply{} takes text that is already JSON; reply() used elsewhere
    // takes a JSON value.
    if (!since) return Reply{call.core().state_json()};
    // The comparison of marks happens in the core; this body only looks at whether a snapshot came
    // back with the new mark.
    auto answer = call.core().state_since(*since);
    // The mark is digits and a dot: it goes into the text as it is.
    std::string text = "{\"mark\":\"" + answer.mark + "\"";
    // The snapshot is JSON text already and is spliced in without being parsed or quoted again.
    // With mark 3.17 and snapshot {"a":1} the text becomes {"mark":"3.17","snap":{"a":1}}; with no
    // snapshot it is {"mark":"3.17"}.
    if (answer.text) text += ",\"snap\":" + *answer.text;
    // The closing brace is added on both paths, since the text above is left open for the optional
    // part.
    return Reply{text + "}"};
}

// Turns a core result that has no value into an answer: the error on failure, null on success.
// Bodies whose core call returns real data do not go through here; they unpack the value
// themselves.
Answer status_answer(const Status& s) {
    // The status arrives as const, so its error is copied into the answer and the caller's object
    // stays as it was.
    if (!s) return fail(s.error());
    return null_reply();
}

// Sign-in with a user name and password. The answer carries no account data, only null or the
// error; the page learns the id through `me`.
boost::asio::awaitable<Answer> core_login(Call& call) {
    // Moved out, so no copy of the password stays behind in the decoded arguments.
    auto login = core::lib::login(call.ctx.core, std::move(call.arg<std::string>("user")),
                                  std::move(call.arg<std::string>("password")));
    // An awaitable can be moved but not copied and is awaited once, hence the std::move on a named
    // one. `login` is spent after this line.
    co_return status_answer(co_await std::move(login));
}

// Handles the recovery key with the care core_login gives the password. Its row declares `key` as
// secret, yet the body still reads it as a std::string: secret and text differ in the table, not
// in the type asked for here.
boost::asio::awaitable<Answer> core_recover(Call& call) {
    // The key is moved out of the decoded arguments, so a second read of `key` in this body would
    // find a moved-from string.
    auto recover = core::lib::recover(call.ctx.core, std::move(call.arg<std::string>("key")));
    co_return status_answer(co_await std::move(recover));
}

// Stores the folder layout the page sends. The argument is decoded as free JSON, so the table
// vouches for no particular shape, and this body hands the value on without looking inside.
boost::asio::awaitable<Answer> core_save_folders(Call& call) {
    // The whole tree is moved, which saves a deep copy of a document that can be nested.
    auto save = core::lib::save_folders(call.core(), std::move(call.arg<nlohmann::json>("json")));
    co_return status_answer(co_await std::move(save));
}

// The list goes to the core as one value, in the order the page gave it. An empty list is passed
// on like any other and is not treated as a missing argument.
boost::asio::awaitable<Answer> core_save_archive(Call& call) {
    // `rooms` is moved out here, so nothing after this line may read it from the call.
    auto save = core::lib::save_archive(call.core(), std::move(call.arg<std::vector<std::string>>("rooms")));
    co_return status_answer(co_await std::move(save));
}

// The page gets null once the core's call has finished, not the chat's content. The row claims
// uses_chat as well as uses_core, as `close_chat` does.
boost::asio::awaitable<Answer> core_open_chat(Call& call) {
    co_return status_answer(co_await core::lib::open_chat(call.ctx.core, call.arg<std::string>("id")));
}

// The counterpart of core_open_chat; it takes no id, so the page cannot say which chat it means.
boost::asio::awaitable<Answer> core_close_chat(Call& call) {
    // This call gives back nothing to test, so the answer is null whenever the await returns.
    co_await core::lib::close_chat(call.ctx.core);
    co_return null_reply();
}

// The command has no arguments: the page passes no chat or message, and the core gets nothing but
// itself to work from.
boost::asio::awaitable<Answer> core_read(Call& call) {
    co_return status_answer(co_await core::lib::read(call.ctx.core));
}

// Having no id is not a failure here. The page must take null as an ordinary answer and must not
// wait for an error.
boost::asio::awaitable<Answer> core_me(Call& call) {
    auto id = co_await core::lib::me(call.ctx.core);
    // The id is dereferenced only in the branch where it exists; it goes out as a JSON string in
    // quotes, the other case as a bare null.
    co_return id ? reply(nlohmann::json(*id)) : null_reply();
}

// Takes a user and answers with the room the core gives for them, so the page can go on with
// commands that want a room.
boost::asio::awaitable<Answer> core_start_dm(Call& call) {
    auto room = co_await core::lib::start_dm(call.ctx.core, call.arg<std::string>("user"));
    // The failure has to leave before the dereference below: reading the value of a result that
    // holds an error is not allowed.
    if (!room) co_return fail(room.error());
    co_return reply(nlohmann::json(*room));
}

// The destination comes in `to`. The row therefore asks for uses_core without uses_chat, unlike
// `send`, which has no destination argument and does claim the chat.
boost::asio::awaitable<Answer> core_share_text(Call& call) {
    auto share = core::lib::share_text(call.ctx.core, call.arg<std::string>("to"), call.arg<std::string>("text"));
    co_return status_answer(co_await std::move(share));
}

// The dereference needs a core to be present, so the row for `who` has to keep declaring
// uses_core.
boost::asio::awaitable<Answer> core_who(Call& call) {
    auto who = co_await core::brain::who(*call.ctx.core);
    if (!who) co_return fail(who.error());
    // The value is passed to reply() as it is, with no wrapping and no selection of fields: what
    // the core returns is what the page sees.
    co_return reply(*who);
}

// One command covers both directions: true and false of `online` go through the same call, so
// there is no separate command for going offline.
boost::asio::awaitable<Answer> core_set_presence(Call& call) {
    co_return status_answer(co_await core::lib::set_presence(call.ctx.core, call.arg<bool>("online")));
}

// Looks up several users in one call, which spares the page a round trip for each of them.
boost::asio::awaitable<Answer> core_presence(Call& call) {
    // `auto` makes a copy here, so the decoded list stays intact in the call; the move on the next
    // line empties only the copy. core_save_archive moves the original instead.
    auto users = call.arg<std::vector<std::string>>("users");
    auto seen = co_await core::lib::presence(call.ctx.core, std::move(users));
    if (!seen) co_return fail(seen.error());
    co_return reply(*seen);
}

// Takes no position from the page: how far back to go is the core's to keep. The page gets back
// one value, which the core names the start.
boost::asio::awaitable<Answer> core_older(Call& call) {
    auto start = co_await core::lib::older(call.ctx.core);
    // Tests whether the call succeeded, not the value it returned, so a value that counts as empty
    // or zero still reaches the page as a success.
    if (!start) co_return fail(start.error());
    co_return reply(nlohmann::json(*start));
}

// `lists` and `list_act`: the shared lists as the lists tab renders them, and one edit of one list.
Answer lists_view(Call& call) {
    // Reads and answers without waiting, and it has no error path: the view is sent whatever the
    // lists hold.
    return reply(core::lists::view(call.core()));
}

// Runs synchronously, so the edit has been applied or refused by the time the page gets its
// answer.
Answer list_act(Call& call) {
    // `kind` and `op` are passed on unchecked; an operation that does not fit comes back from
    // apply_op as an error and takes the failure branch below.
    auto v = core::lists::apply_op(call.core(), call.arg<std::string>("kind"), call.arg<nlohmann::json>("op"));
    if (!v) return fail(v.error());
    // Success answers with the value apply_op returned and not with null, unlike the commands that
    // end in status_answer.
    return reply(*v);
}

// The QR sign-in: starting a meeting, its view, and closing it.
boost::asio::awaitable<Answer> link_start(Call& call) {
    // Only the start has to wait; link_view and link_stop are synchronous. The page gets the first
    // view from this answer and can ask for later ones with `link_view`. `again` is handed over
    // untouched, so its meaning lies with the core.
    auto view = co_await core::link::start(call.ctx.core, call.arg<bool>("again"));
    if (!view) co_return fail(view.error());
    co_return reply(*view);
}

Answer link_view(Call& call) {
    // Cannot fail from this side: it gives the view as it stands and has no branch for an error.
    return reply(core::link::view(call.core()));
}

Answer link_stop(Call& call) {
    // Stop returns nothing to test, so closing is answered with null and the page gets no last
    // view from it.
    core::link::stop(call.core());
    return null_reply();
}

// The vault's commands: its view, asking the phone, cancelling the request, closing.
Answer vault_view(Call& call) {
    // This and the three bodies below work on the same vault object inside the core, so what one
    // of them changes is what the next one sees.
    return reply(core::vault::view(call.core().vault()));
}

// The only one of the four vault bodies here with an error branch. Being synchronous, it cannot
// wait for the phone: its answer says how the request was started, and the page has to follow the
// rest through `vault`.
Answer vault_ask(Call& call) {
    auto v = core::vault::ask(call.core().vault());
    if (!v) return fail(v.error());
    return reply(*v);
}

Answer vault_cancel(Call& call) {
    // Answers with the value cancel returns, so the page need not ask for `vault` just to learn
    // that the call went through.
    return reply(core::vault::cancel(call.core().vault()));
}

Answer vault_lock(Call& call) {
    // The second argument is Russian for "by the button": it tells the vault that the user closed
    // it from the page. Any other caller that closes the vault should pass its own cause.
    return reply(core::vault::lock(call.core().vault(), "кнопкой"));
}

// `spend`: the purchase history and category catalogue of the expenses view.
boost::asio::awaitable<Answer> lists_spend(Call& call) {
    // The history is awaited before anything is answered, so the page receives it in one piece or
    // gets an error, never a part of it.
    auto v = co_await core::lists::spend(*call.ctx.core);
    if (!v) co_return fail(v.error());
    co_return reply(*v);
}

// Builds one table entry from its parts. `kind` and `body` are given separately and are not
// compared here, so a row must pair Kind::sync with sync() and Kind::async with async(). The name
// arrives as a view; every row passes a literal, which lives as long as the program.
CommandEntry row(std::string_view name, Kind kind, unsigned uses, std::vector<Param> params, bool raw,
                 Body body) {
    // The two slots of Body are taken apart here; the parameter list was received by value and is
    // moved on, so the row's temporary is not copied again.
    return CommandEntry{name, kind, uses, std::move(params), raw, body.s, body.a};
}

// To add a command, write a row whose name is the string the page gives to invoke. That string
// alone binds the two sides; the function may be called something else: `drag_end` runs
// panel::save_side and `oops` runs start::journal_error_line. One function may also serve several
// rows, as shell_state::not_here does. Renaming a row breaks the page's calls, renaming a function
// does not.
std::vector<CommandEntry> build() {
    using enum ArgType;
    // Each key must match the string the body passes to call.arg or call.maybe, and the type must
    // fit: text and secret are read as std::string, texts as a vector of strings, boolean as bool,
    // json as nlohmann::json, opt_text through maybe. The bare names come from ArgType, so `json`
    // and `city` in a row are argument types. The flags are joined with |, as in uses_app |
    // uses_core. Rows with raw set to true list no parameters, because their input is the byte
    // body: `copy_image`, `stash` and `krug_save`.
    return {
        // session, sign-in and account data
        row("link_start", Kind::async, uses_core, {{"again", boolean}}, false, async(link_start)),
        row("link_stop", Kind::sync, uses_core, {}, false, sync(link_stop)),
        row("link_view", Kind::sync, uses_core, {}, false, sync(link_view)),
        row("login", Kind::async, uses_core, {{"user", text}, {"password", secret}}, false, async(core_login)),
        row("recover", Kind::async, uses_core, {{"key", secret}}, false, async(core_recover)),
        row("save_archive", Kind::async, uses_core, {{"rooms", texts}}, false, async(core_save_archive)),
        row("save_folders", Kind::async, uses_core, {{"json", json}}, false, async(core_save_folders)),
        // sync, run state and chat list
        row("close_chat", Kind::async, uses_app | uses_core | uses_chat, {}, false, async(core_close_chat)),
        row("me", Kind::async, uses_core, {}, false, async(core_me)),
        row("open_chat", Kind::async, uses_app | uses_core | uses_chat, {{"id", text}}, false, async(core_open_chat)),
        row("presence", Kind::async, uses_core, {{"users", texts}}, false, async(core_presence)),
        row("read", Kind::async, uses_core, {}, false, async(core_read)),
        row("set_presence", Kind::async, uses_core, {{"online", boolean}}, false, async(core_set_presence)),
        row("share_text", Kind::async, uses_core, {{"to", text}, {"text", text}}, false,
            async(core_share_text)),
        row("start_dm", Kind::async, uses_core, {{"user", text}}, false, async(core_start_dm)),
        row("state", Kind::sync, uses_core, {{"since", opt_text}}, false, sync(core_state)),
        // shell and windows
        row("article_pictures", Kind::async, uses_none, {{"paths", texts}}, false,
            async(main::article_pictures_cmd)),
        row("copy_html", Kind::sync, uses_app, {{"html", text}, {"text", text}}, false,
            sync(main::copy_html_cmd)),
        row("copy_image", Kind::sync, uses_app, {}, true, sync(main::copy_image_cmd)),
        row("copy_text", Kind::sync, uses_app, {{"text", text}}, false, sync(main::copy_text_cmd)),
        row("download", Kind::async, uses_app | uses_core, {{"items", download_items}}, false,
            async(main::download_cmd)),
        row("draft_erase", Kind::sync, uses_none, {{"room", text}}, false, sync(draft::erase_cmd)),
        row("draft_load", Kind::async, uses_none, {{"room", text}}, false, async(draft::load_cmd)),
        row("draft_save", Kind::async, uses_none, {{"room", text}, {"title", text}, {"blocks", draft_blocks}},
            false, async(draft::save_cmd)),
        row("drafts", Kind::sync, uses_none, {}, false, sync(draft::list_cmd)),
        row("drag_end", Kind::sync, uses_none, {}, false, sync(panel::save_side)),
        row("drag_move", Kind::sync, uses_none, {{"x", int32}}, false, sync(panel::drag_move)),
        row("drag_start", Kind::sync, uses_none, {{"x", int32}}, false, sync(panel::drag_start)),
        row("hotkey_state", Kind::sync, uses_none, {}, false, sync(hotkey::state_cmd)),
        row("look", Kind::async, uses_none, {{"paths", texts}}, false, async(main::look_cmd)),
        row("oops", Kind::sync, uses_none, {{"line", text}}, false, sync(start::journal_error_line)),
        row("open_file", Kind::async, uses_app | uses_core,
            {{"src", json}, {"name", text}, {"key", text}, {"size", opt_uint64}}, false,
            async(main::open_file_cmd)),
        row("open_link", Kind::sync, uses_none, {{"url", text}}, false, sync(main::open_link_cmd)),
        row("panel_input", Kind::sync, uses_none, {{"rects", opt_rects}}, false,
            sync(panel::set_input_rects)),
        row("paste_files", Kind::sync, uses_app, {}, false, sync(main::paste_files_cmd)),
        row("pick", Kind::async, uses_app, {{"many", boolean}, {"docs", opt_boolean}}, false,
            async(main::pick_cmd)),
        row("say", Kind::sync, uses_none, {{"line", text}}, false, sync(start::journal_line)),
        // `room`: the chat the page's job was started in; without it, the chat open when the command starts.
        row("send_docs", Kind::async, uses_app | uses_core | uses_chat,
            {{"paths", texts}, {"text", text}, {"html", opt_text}, {"job", text}, {"room", opt_text}}, false,
            async(main::send_docs_cmd)),
        row("send_photos", Kind::async, uses_app | uses_core | uses_chat,
            {{"paths", texts}, {"raw", boolean}, {"text", text}, {"html", opt_text}, {"job", text}, {"room", opt_text}},
            false, async(main::send_photos_cmd)),
        row("show_downloads", Kind::sync, uses_none, {{"path", opt_text}}, false,
            sync(main::show_downloads_cmd)),
        row("shown", Kind::sync, uses_app, {}, false, sync(panel::is_shown)),
        row("stash", Kind::sync, uses_none, {}, true, sync(main::stash_cmd)),
        row("update_info", Kind::sync, uses_none, {}, false, sync(update::info_cmd)),
        row("update_now", Kind::async, uses_app, {}, false, async(update::now_cmd)),
        // command layer
        row("app_version", Kind::sync, uses_none, {}, false, sync(shell_state::app_version)),
        row("apps_all", Kind::sync, uses_none, {}, false, sync(shell_state::apps_list)),
        row("apps_chosen", Kind::sync, uses_none, {}, false, sync(shell_state::apps_list)),
        row("apps_launch", Kind::sync, uses_none, {}, false, sync(shell_state::apps_launch)),
        row("avatar", Kind::async, uses_core, {{"mxc", text}}, false, async(main::avatar_cmd)),
        row("circle_start", Kind::sync, uses_none, {}, false, sync(shell_state::not_here)),
        row("circle_stop", Kind::sync, uses_none, {}, false, sync(shell_state::recording_stop)),
        row("hold", Kind::sync, uses_none, {{"on", boolean}}, false, sync(shell_state::hold)),
        row("hotkey_set", Kind::sync, uses_none, {}, false, sync(shell_state::hotkey_set)),
        row("player_add", Kind::sync, uses_none, {}, false, sync(shell_state::not_here)),
        row("player_cover", Kind::sync, uses_none, {}, false, sync(shell_state::not_here)),
        row("player_do", Kind::sync, uses_none, {}, false, sync(shell_state::not_here)),
        row("player_thumb", Kind::sync, uses_none, {}, false, sync(shell_state::not_here)),
        row("player_view", Kind::sync, uses_none, {}, false, sync(shell_state::not_here)),
        row("prefs", Kind::sync, uses_none, {}, false, sync(settings::read_prefs_command)),
        row("side", Kind::sync, uses_none, {}, false, sync(shell_state::side)),
        row("voice_file", Kind::async, uses_core, {{"src", json}}, false, async(main::voice_file_cmd)),
        row("voice_start", Kind::sync, uses_none, {}, false, sync(shell_state::not_here)),
        row("voice_stop", Kind::sync, uses_none, {}, false, sync(shell_state::recording_stop)),
        row("who", Kind::async, uses_core, {}, false, async(core_who)),
        // timeline and media
        row("article_image", Kind::async, uses_core, {{"file", json}}, false, async(main::article_image_cmd)),
        row("chat_photo", Kind::async, uses_core, {{"src", json}}, false, async(main::chat_photo_cmd)),
        row("circle_file", Kind::async, uses_core, {{"src", json}}, false, async(main::circle_file_cmd)),
        row("older", Kind::async, uses_core, {}, false, async(core_older)),
        // composing and sending
        row("delete", Kind::async, uses_core | uses_chat, {{"id", text}, {"event", opt_text}, {"all", boolean}},
            false, async(main::delete_cmd)),
        row("edit", Kind::async, uses_core | uses_chat, {{"id", text}, {"text", text}, {"html", opt_text}}, false,
            async(main::edit_cmd)),
        row("face", Kind::async, uses_core, {{"user", text}}, false, async(main::face_cmd)),
        row("forward", Kind::async, uses_core | uses_chat, {{"id", text}, {"to", text}}, false,
            async(main::forward_cmd)),
        row("pin", Kind::async, uses_core | uses_chat, {{"event", text}, {"on", boolean}}, false,
            async(main::pin_cmd)),
        row("react", Kind::async, uses_core | uses_chat, {{"id", text}, {"key", text}}, false,
            async(main::react_cmd)),
        row("reply", Kind::async, uses_core | uses_chat,
            {{"id", text}, {"text", text}, {"html", opt_text}, {"quote", opt_text}, {"at", opt_uint64}},
            false, async(main::reply_cmd)),
        row("send", Kind::async, uses_core | uses_chat, {{"text", text}, {"html", opt_text}}, false,
            async(main::send_cmd)),
        row("send_article", Kind::async, uses_core, {{"body", text}, {"html", opt_text}, {"doc", json}, {"room", opt_text}},
            false, async(main::send_article_cmd)),
        row("todo_check", Kind::async, uses_core | uses_chat, {{"list", text}, {"item", text}, {"on", boolean}},
            false, async(main::todo_check_cmd)),
        row("todo_new", Kind::async, uses_core | uses_chat, {{"title", text}, {"items", texts}, {"note", text}},
            false, async(main::todo_new_cmd)),
        row("todo_set", Kind::async, uses_core | uses_chat,
            {{"list", text}, {"title", text}, {"items", texts}, {"note", text}}, false, async(main::todo_set_cmd)),
        // groups and chat management
        row("chat_owner", Kind::async, uses_core, {{"room", text}}, false, async(peer::chat_owner)),
        row("group_admin", Kind::async, uses_core, {{"room", text}, {"user", text}, {"admin", boolean}},
            false, async(peer::group_admin)),
        row("group_flag", Kind::async, uses_core, {{"room", text}, {"key", text}, {"on", boolean}}, false,
            async(peer::group_flag)),
        row("group_history", Kind::async, uses_core, {{"room", text}, {"on", boolean}}, false,
            async(peer::group_history)),
        row("group_info", Kind::async, uses_core, {{"room", text}, {"wrote", texts}}, false,
            async(peer::group_info)),
        row("group_invite", Kind::async, uses_core, {{"room", text}, {"user", text}}, false,
            async(peer::group_invite)),
        row("group_kick", Kind::async, uses_core, {{"room", text}, {"user", text}}, false,
            async(peer::group_kick)),
        row("group_kind", Kind::async, uses_core, {{"room", text}}, false, async(peer::group_kind)),
        row("group_link", Kind::async, uses_core, {{"room", text}, {"reset", boolean}}, false,
            async(peer::group_link)),
        row("group_name", Kind::async, uses_core, {{"room", text}, {"name", text}}, false,
            async(peer::group_name)),
        row("group_new", Kind::async, uses_core, {{"name", text}, {"topic", text}, {"users", texts}}, false,
            async(peer::group_new)),
        row("group_photo", Kind::async, uses_core, {{"room", text}, {"path", opt_text}}, false,
            async(peer::group_photo)),
        row("group_right", Kind::async, uses_core, {{"room", text}, {"which", byte}, {"all", boolean}}, false,
            async(peer::group_right)),
        row("group_topic", Kind::async, uses_core, {{"room", text}, {"topic", text}}, false,
            async(peer::group_topic)),
        row("group_type", Kind::async, uses_core, {{"room", text}, {"address", opt_text}}, false,
            async(peer::group_type)),
        row("knocks", Kind::async, uses_core, {{"room", text}}, false, async(peer::knocks)),
        row("remove_chat", Kind::async, uses_core, {{"room", text}, {"all", boolean}}, false,
            async(peer::remove_chat)),
        row("room_dm_mode", Kind::async, uses_core, {{"room", text}}, false, async(peer::room_dm_mode)),
        row("set_room_dm_mode", Kind::async, uses_core, {{"room", text}, {"mode", text}}, false,
            async(peer::set_room_dm_mode)),
        // account, contacts and devices
        row("account_part", Kind::async, uses_core, {{"name", text}}, false, async(account::account_part)),
        row("birth_cities", Kind::async, uses_core, {{"q", text}}, false, async(account::birth_cities)),
        row("block", Kind::async, uses_core, {{"user", text}, {"on", boolean}}, false, async(account::block)),
        row("contact_me", Kind::async, uses_core, {}, false, async(account::contact_me)),
        row("contact_of", Kind::async, uses_core, {{"user", text}}, false, async(account::contact_of)),
        row("contact_save", Kind::async, uses_core, {{"phone", text}, {"about", text}, {"tg", text}}, false,
            async(account::contact_save)),
        row("contact_show", Kind::async, uses_core, {{"user", text}, {"fields", opt_texts}}, false,
            async(account::contact_show)),
        row("contacts", Kind::async, uses_core, {}, false, async(account::contacts)),
        row("device_alias", Kind::async, uses_core, {{"id", text}, {"alias", text}}, false, async(account::device_alias)),
        row("device_off", Kind::async, uses_core, {{"id", text}, {"password", secret}}, false, async(account::device_off)),
        row("devices", Kind::async, uses_core, {}, false, async(account::devices)),
        row("drelt_ai", Kind::async, uses_core, {{"user", text}, {"on", boolean}}, false,
            async(account::drelt_ai)),
        row("drelt_feature", Kind::async, uses_core, {{"user", text}, {"feature", text}, {"on", boolean}},
            false, async(account::drelt_feature)),
        row("drelt_users", Kind::async, uses_core, {}, false, async(account::drelt_users)),
        row("feed_list_file", Kind::async, uses_app, {}, false, async(settings::feed_list_file_cmd)),
        row("logout", Kind::async, uses_core, {}, false, async(account::logout)),
        row("my_photo", Kind::async, uses_core, {{"path", opt_text}}, false, async(account::my_photo)),
        row("privacy_modes", Kind::async, uses_core, {}, false, async(account::privacy_modes)),
        row("profile", Kind::async, uses_core, {}, false, async(account::profile)),
        row("set_alias", Kind::async, uses_core, {{"user", text}, {"alias", text}}, false,
            async(account::set_alias)),
        row("set_birth", Kind::async, uses_core, {{"field", text}, {"value", json}}, false,
            async(account::set_birth)),
        row("set_find", Kind::async, uses_core, {{"mode", text}}, false, async(account::set_find)),
        row("set_muted", Kind::async, uses_core, {{"room", text}, {"muted", boolean}}, false,
            async(account::set_muted)),
        row("set_name", Kind::async, uses_core, {{"name", text}}, false, async(account::set_name)),
        row("set_pref", Kind::sync, uses_none, {{"key", text}, {"value", json}}, false,
            sync(settings::write_prefs_command)),
        row("set_privacy", Kind::async, uses_core, {{"key", text}, {"mode", text}}, false,
            async(account::set_privacy)),
        row("storage", Kind::async, uses_none, {}, false, async(settings::storage_cmd)),
        row("storage_clear", Kind::async, uses_none, {{"key", text}}, false, async(settings::storage_clear_cmd)),
        row("wall_drop", Kind::sync, uses_none, {{"room", text}}, false, sync(settings::wall_drop_cmd)),
        row("wall_photo", Kind::async, uses_none, {{"path", opt_text}, {"room", opt_text}}, false, async(settings::wall_photo_cmd)),
        // calls in the core
        row("call_proto", Kind::async, uses_app | uses_core,
            {{"event", text}, {"rec", json}, {"src", json}, {"mime", opt_text}}, false, async(ai::call_proto)),
        row("proto_saved", Kind::sync, uses_none, {{"event", text}}, false, sync(ai::proto_saved)),
        // call window host
        row("call_can", Kind::async, uses_core, {{"room", text}}, false, async(call::call_can)),
        row("call_live", Kind::sync, uses_none, {}, false, sync(call::call_live)),
        row("call_start", Kind::async, uses_app | uses_core, {{"room", text}, {"video", boolean}}, false,
            async(call::call_start)),
        row("hide", Kind::sync, uses_app, {}, false, sync(call::hide)),
        row("panel_widths", Kind::sync, uses_app, {{"narrow", int32}, {"wide", int32}}, false,
            sync(call::panel_widths)),
        row("ring_answer", Kind::async, uses_app | uses_core, {}, false, async(call::ring_answer)),
        row("ring_decline", Kind::async, uses_app | uses_core, {}, false, async(call::ring_decline)),
        row("ring_info", Kind::sync, uses_none, {}, false, sync(call::ring_info)),
        row("set_wide", Kind::sync, uses_app, {{"wide", boolean}}, false, sync(call::set_wide)),
        // shopping lists and expenses
        row("list_act", Kind::sync, uses_core, {{"kind", text}, {"op", json}}, false, sync(list_act)),
        row("lists", Kind::sync, uses_core, {}, false, sync(lists_view)),
        row("spend", Kind::async, uses_core, {}, false, async(lists_spend)),
        // vault of two-factor codes
        row("vault", Kind::sync, uses_core, {}, false, sync(vault_view)),
        row("vault_ask", Kind::sync, uses_core, {}, false, sync(vault_ask)),
        row("vault_cancel", Kind::sync, uses_core, {}, false, sync(vault_cancel)),
        row("vault_copy", Kind::sync, uses_app | uses_core, {{"id", text}}, false, sync(main::vault_copy)),
        row("vault_lock", Kind::sync, uses_core, {}, false, sync(vault_lock)),
        // astrology, sky and news
        row("city", Kind::sync, uses_none, {}, false, sync(astro::city_cmd)),
        row("kosmos", Kind::async, uses_none, {{"force", boolean}}, false, async(astro::kosmos_cmd)),
        row("kosmos_article", Kind::async, uses_none, {{"slug", text}}, false,
            async(astro::kosmos_article_cmd)),
        row("kosmos_img", Kind::async, uses_none, {{"url", text}}, false, async(astro::kosmos_img_cmd)),
        row("krug", Kind::async, uses_core, {{"force", boolean}, {"peek", opt_boolean}}, false,
            async(astro::krug_cmd)),
        row("krug_reading", Kind::async, uses_core, {}, false, async(astro::krug_reading_cmd)),
        row("krug_save", Kind::sync, uses_none, {}, true, sync(astro::krug_save_cmd)),
        row("krug_text", Kind::async, uses_core, {{"kind", text}, {"k1", text}, {"k2", text}}, false,
            async(astro::krug_text_cmd)),
        row("search_city", Kind::async, uses_none, {{"q", text}}, false, async(astro::search_city_cmd)),
        row("set_city", Kind::sync, uses_none, {{"city", city}}, false, sync(astro::set_city_cmd)),
        row("weather", Kind::async, uses_none, {{"lat", number}, {"lon", number}}, false,
            async(astro::weather_cmd)),
        // AI conversations and news feed
        row("ai_ask", Kind::async, uses_core,
            {{"id", uint64}, {"chat", text}, {"text", text}, {"base", boolean}}, false, async(ai::ai_ask)),
        row("ai_close", Kind::async, uses_core, {}, false, async(ai::ai_close)),
        row("ai_open", Kind::async, uses_core, {}, false, async(ai::ai_open)),
        row("ai_pic", Kind::async, uses_core, {{"id", text}}, false, async(ai::ai_pic)),
        row("ai_stop", Kind::async, uses_core, {{"chat", text}}, false, async(ai::ai_stop)),
        row("ai_thumb", Kind::async, uses_core, {{"id", text}}, false, async(ai::ai_thumb)),
        row("brain", Kind::async, uses_core, {{"path", text}, {"query", opt_object}, {"body", opt_json}},
            false, async(ai::brain)),
        row("feed_avatar", Kind::async, uses_core, {{"user", text}}, false, async(ai::feed_avatar)),
        row("feed_img", Kind::async, uses_core, {{"name", text}}, false, async(ai::feed_img)),
        row("voice_stt", Kind::async, uses_core, {{"src", json}}, false, async(ai::voice_stt)),
    };
}

}  // namespace

// Gives out a view of the table, not a copy. The rows are grouped by subject and not sorted by
// name, so a search must not rely on alphabetical order: `link_start` comes before `close_chat`.
std::span<const CommandEntry> command_table() {
    // Built on the first call and kept until the program ends; the language makes that first build
    // happen once even if threads race for it. Being const, the vector never grows or moves, so
    // pointers to its entries stay valid.
    static const std::vector<CommandEntry> table = build();
    // The vector turns into a span here. This holds only because the vector is static: a span over
    // a local one would dangle as soon as the function returned.
    return table;
}

}  // namespace drelt::app
