// The lists state of the core: lists.json, the view, the commands `lists` and `list_act`, and the small
// accessors the lists room task uses.
#include "drelt/core/lists/lists.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/base/lib.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/matrix/api/json_fields.hpp"

namespace drelt::core::lists {

namespace fs = std::filesystem;

namespace {

// Any kind but shop yields the tasks document, so the kind has to be checked with is_kind
// beforehand, as apply_op does.
ListDoc& doc_of(ListsState& s, std::string_view kind) {
    return kind == shop ? s.shop : s.tasks;
}

constexpr auto& string_member = matrix::api::opt_string;

double number_member(const json& j, const char* key, double fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

// Sorts a copy by `c`, because merges move changed entries to the end of the stored vector. Items
// with equal `c` keep their stored order.
json sorted_items(const ListDoc& doc) {
    std::vector<json> items = doc.items;
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
        return listdata::time_of(a, "c") < listdata::time_of(b, "c");
    });
    return json(std::move(items));
}

// The caller must hold the lists mutex. Tombstones are left out of the view.
json view_locked(const ListsState& s) {
    json v = json::object();
    v["live"] = s.live;
    v["shop"] = sorted_items(s.shop);
    v["tasks"] = sorted_items(s.tasks);
    return v;
}

// Runs one op of `list_act` on the document; none for an op name outside the table.
std::optional<bool> run_op(ListDoc& doc, std::string_view kind, const std::string& name, const json& op,
                           std::uint64_t now) {
    // The result has three states: none is an unknown op, false a known op that changed nothing,
    // true a change that apply_op has to save and mark for sending. An op without an id gets an
    // empty one.
    const std::string id = string_member(op, "id").value_or("");
    if (name == "add_shop")
        return listdata::add_shop(doc.items, string_member(op, "name").value_or(""), number_member(op, "qty", 1),
                                  number_member(op, "price", -1), now);
    if (name == "add_task")
        return listdata::add_task(doc.items, string_member(op, "text").value_or(""),
                                  string_member(op, "g").value_or(""), now);
    if (name == "toggle") return listdata::toggle(doc.items, id, now);
    // The op itself is the patch; its `op` and `id` members are among those update ignores.
    if (name == "update") return listdata::update(doc.items, id, op, now);
    if (name == "remove") return listdata::remove(doc, id, now);
    if (name == "clear") {
        // The optional is passed on as it is, because a missing `g` clears every done item while
        // an empty one clears only those without a heading.
        const std::size_t n = listdata::clear_done(doc, string_member(op, "g"), now);
        if (n > 0)
            journal::write(false, "списки: " + std::string(kind) + ", убрано отмеченное, " + std::to_string(n));
        return n > 0;
    }
    if (name == "regroup") {
        const std::size_t n = listdata::regroup(doc.items, string_member(op, "from").value_or(""),
                                                string_member(op, "to").value_or(""), now);
        if (n > 0)
            journal::write(false,
                           "списки: " + std::string(kind) + ", новый заголовок у задач, " + std::to_string(n));
        return n > 0;
    }
    return std::nullopt;
}

}  // namespace

bool is_kind(std::string_view kind) {
    return kind == shop || kind == tasks;
}

// Wall-clock time, since the stamps are compared with those made on other devices. A clock set
// before 1970 gives 0 instead of a huge unsigned value.
std::uint64_t now_ms() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An empty path means there is no data folder: load then starts with an empty state, and save
// writes only a journal line.
fs::path file() {
    const fs::path dir = lib::data_dir();
    return dir.empty() ? fs::path{} : dir / "lists.json";
}

ListsState load() {
    return load(file());
}

// A missing, unreadable or broken file gives an empty state rather than an error. `live` is not in
// the file, so it keeps its default until set_room sets it.
ListsState load(const fs::path& path) {
    json j;
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The last argument turns parse exceptions off; a broken text comes back as discarded
            // and is made null, so the lookups below find nothing.
            j = json::parse(text, nullptr, false);
            if (j.is_discarded()) j = nullptr;
        }
    }
    ListsState s;
    s.room = string_member(j, "room");
    s.dev = string_member(j, "dev").value_or("");
    // An id made here is not written at once; it reaches the file with the next save.
    if (s.dev.empty()) s.dev = listdata::new_id();
    if (j.is_object()) {
        if (auto it = j.find("shop"); it != j.end()) s.shop = listdata::doc_from_json(*it);
        if (auto it = j.find("tasks"); it != j.end()) s.tasks = listdata::doc_from_json(*it);
        // Names that is_kind does not know are dropped, so `need` holds only kinds that have a
        // document.
        if (auto it = j.find("need"); it != j.end() && it->is_array())
            for (const auto& k : *it)
                if (k.is_string() && is_kind(k.get_ref<const std::string&>())) s.need.insert(k.get<std::string>());
    }
    // An empty user counts as none, so that claim takes these lists over instead of starting them
    // empty.
    if (auto user = string_member(j, "user"); user && !user->empty()) s.user = std::move(user);
    return s;
}

// Writes what load reads back: a missing room or user becomes null. `live` is left out, as it
// describes the running session.
std::string file_text(const ListsState& s) {
    json j = json::object();
    j["dev"] = s.dev;
    j["need"] = json(std::vector<std::string>(s.need.begin(), s.need.end()));
    j["room"] = s.room ? json(*s.room) : json(nullptr);
    j["shop"] = listdata::doc_to_json(s.shop);
    j["tasks"] = listdata::doc_to_json(s.tasks);
    j["user"] = s.user ? json(*s.user) : json(nullptr);
    // json keeps members in byte order; texts from the network may hold broken UTF-8, which is replaced.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The callers here hold the lists mutex, which keeps two writers off the same .tmp file. A failed
// write is only journaled; the change stays in memory and goes out with the next save.
void save(const ListsState& s) {
    const fs::path target = file();
    if (target.empty()) {
        journal::write(true, "списки: файл не записался: нет папки данных");
        return;
    }
    auto written = lib::replace_file(target, fs::path(target).replace_extension(".tmp"), file_text(s));
    if (!written) journal::write(true, "списки: файл не записался: " + written.error());
}

json view(Core& core) {
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    return view_locked(l.state);
}

Result<json, std::string> apply_op(Core& core, std::string_view kind, const json& op) {
    return apply_op(core, kind, op, now_ms());
}

// Runs one edit and returns the new view, or an error for an unknown kind or op. An edit that
// changes nothing is still a success; it just is not saved.
Result<json, std::string> apply_op(Core& core, std::string_view kind, const json& op, std::uint64_t now) {
    if (!is_kind(kind)) return fail(std::string("нет такого списка"));
    if (!op.is_object()) return fail(std::string("нет такой правки"));
    const std::string name = string_member(op, "op").value_or("");
    auto& l = core.lists();
    {
        // The inner scope ends the lock before view is called, since view takes the same mutex.
        std::lock_guard lk(l.m);
        auto changed = run_op(doc_of(l.state, kind), kind, name, op, now);
        if (!changed) return fail(std::string("нет такой правки"));
        if (*changed) {
            // Marked before the save, so that the pending send is in the file together with the
            // edit and survives a restart.
            l.state.need.insert(std::string(kind));
            save(l.state);
        }
    }
    l.wake.notify();
    return view(core);
}

std::optional<std::string> room_id(Core& core) {
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    return l.state.room;
}

// An empty session is not tied to a sign-in, so it does not count as ended.
bool ended(Core& core, const Session& session) {
    return session && core.generation() != *session;
}

// The session is checked under the mutex that forget also takes, so a task that outlived its
// session does not put its room into the cleared state. The file is written only when the room
// itself changes, since `live` is not stored.
void set_room(Core& core, std::optional<std::string> room, bool live, Session session) {
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    if (ended(core, session)) return;
    if (l.state.room != room) {
        l.state.room = std::move(room);
        save(l.state);
    }
    l.state.live = live;
}

// Marks a list as waiting to be sent, or clears the mark once it has been. The set is saved either
// way, so it holds across restarts.
void mark_need(Core& core, std::string_view kind, bool sent, Session session) {
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    if (ended(core, session)) return;
    if (sent) l.state.need.erase(std::string(kind));
    else l.state.need.insert(std::string(kind));
    save(l.state);
}

bool has_need(Core& core) {
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    return !l.state.need.empty();
}

// Ties the lists to the signed-in user. Lists made before any user was known are kept and become
// this user's; lists of a different user are replaced by empty ones.
void claim(Core& core, const std::string& user, Session session) {
    auto& l = core.lists();
    std::lock_guard lk(l.m);
    if (ended(core, session) || l.state.user == user) return;
    if (l.state.user) {
        journal::write(false, "списки: вошёл другой пользователь, списки начаты пустыми");
        ListsState fresh;
        // The device id belongs to the device rather than the user, so it carries over.
        fresh.dev = l.state.dev;
        l.state = std::move(fresh);
    }
    l.state.user = user;
    save(l.state);
}

// Empties the state and deletes the file, keeping only the device id in memory.
void forget(Core& core) {
    auto& l = core.lists();
    {
        std::lock_guard lk(l.m);
        ListsState fresh;
        fresh.dev = l.state.dev;
        l.state = std::move(fresh);
        // Removed while the lock is held, so that a save from another thread cannot write the old
        // lists back in between. A file that does not exist is no error, and other failures are
        // not reported.
        const fs::path target = file();
        std::error_code ec;
        if (!target.empty()) {
            fs::remove(target, ec);
            fs::remove(fs::path(target).replace_extension(".tmp"), ec);
        }
    }
    // A lists task of the ended session waiting for a change looks at its generation when woken.
    l.wake.notify();
}

}  // namespace drelt::core::lists
