// Copying text, formatted text and pictures to the GTK clipboard.
#include "files/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <span>

#include "drelt/core/base/journal.hpp"
#include "drelt/core/state/core.hpp"
#include "drelt/core/vault/vault.hpp"
#include "drelt/matrix/crypto/secret.hpp"
#include "base/app.hpp"
#include "files/media_win.hpp"

namespace drelt::app::clipboard {

namespace fs = std::filesystem;

namespace {

// What the clipboard serves until it is replaced; GTK frees it through clear_held.
struct Held {
    // Empty for a picture copied alone; the text targets are then not offered at all.
    std::optional<std::string> text;
    // The index of a target here is the info number it was registered under, so the order must
    // stay as it is while GTK holds this.
    std::vector<Target> targets;
    std::uint64_t secret = 0;  // the number of a secret copy, 0 for anything else
};

// The secret copy the clipboard still holds (main thread only): 0 once anything replaced it.
std::uint64_t held_secret = 0;
// Raised before a number is handed out, so the first secret is 1 and 0 stays free to mean "no
// secret".
std::uint64_t secrets_made = 0;
// The info number shared by all text targets. The other targets use their index in the vector, and
// this value lies far above any such index.
constexpr guint text_info = 0x7fffffff;

// GTK calls this each time a program asks for the contents. The info number alone decides what is
// served: text_info gives the text, which GTK converts to the requested text target, and anything
// else is an index into the targets. An index past the end leaves the selection unset.
void serve(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto* held = static_cast<const Held*>(data);
    if (info == text_info) {
        if (held->text)
            gtk_selection_data_set_text(selection, held->text->data(), static_cast<gint>(held->text->size()));
        return;
    }
    if (info >= held->targets.size()) return;
    const Target& t = held->targets[info];
    // The 8 is the unit size in bits: the contents are a plain run of bytes, with no byte order to
    // convert.
    gtk_selection_data_set(selection, gdk_atom_intern(t.name.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(t.bytes.data()),
                           static_cast<gint>(t.bytes.size()));
}

// GTK calls this once the contents are replaced or cleared, by this program or another. Letting go
// of the current secret also resets held_secret, which is how a pending wipe timer learns that
// there is nothing left to clear. The comparison keeps the release of an older copy from resetting
// the number of a newer one.
void clear_held(GtkClipboard*, gpointer data) {
    auto* held = static_cast<Held*>(data);
    if (held->secret) {
        if (held->secret == held_secret) held_secret = 0;
        if (held->text) drelt::matrix::crypto::wipe(*held->text);
    }
    delete held;
}

// Null when there is no default display; each caller checks for it before touching GTK further.
GtkClipboard* system_clipboard() {
    GdkDisplay* display = gdk_display_get_default();
    return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

}  // namespace

// Registers each target under its index and the text under text_info, then hands a heap-allocated
// Held to GTK. From a successful call on, Held belongs to GTK and is freed by clear_held; nothing
// here may touch it afterwards.
Status put(std::optional<std::string> text, std::vector<Target> targets) {
    GtkClipboard* board = system_clipboard();
    if (!board) return fail(std::string(refused_text));
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    for (guint i = 0; i < targets.size(); ++i)
        gtk_target_list_add(list, gdk_atom_intern(targets[i].name.c_str(), FALSE), 0, i);
    if (text) gtk_target_list_add_text_targets(list, text_info);
    gint n = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
    auto* held = new Held{std::move(text), std::move(targets)};
    const gboolean taken =
        gtk_clipboard_set_with_data(board, table, static_cast<guint>(n), serve, clear_held, held);
    gtk_target_table_free(table, n);
    gtk_target_list_unref(list);
    // GTK ignores the callbacks when it could not take the clipboard, so clear_held will not run
    // and Held has to be freed here.
    if (!taken) {
        delete held;
        return fail(std::string(refused_text));
    }
    // A clipboard manager may keep a copy once the program is gone.
    gtk_clipboard_set_can_store(board, nullptr, 0);
    return {};
}

std::chrono::milliseconds secret_wipe_delay() {
    if (const char* ms = std::getenv("DRELT_TEST_VAULT_WIPE_MS"); ms && *ms) return std::chrono::milliseconds(std::atol(ms));
    return std::chrono::seconds(30);
}

namespace {

// Runs once per secret copy; G_SOURCE_REMOVE ends the timer on both paths. Copy secret 1, then
// secret 2 within the delay: the timer of 1 finds held_secret at 2 and leaves the clipboard alone,
// and the timer of 2 clears it.
gboolean wipe_secret(gpointer data) {
    const auto copy = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
    // Anything copied since (by this program or another) stays.
    if (copy != held_secret) return G_SOURCE_REMOVE;
    // Clearing makes GTK call clear_held, which wipes the text and sets held_secret back to 0.
    if (GtkClipboard* board = system_clipboard()) gtk_clipboard_clear(board);
    core::journal::write(false, "сейф: код стёрт из буфера");
    return G_SOURCE_REMOVE;
}

}  // namespace

// Follows the steps of put, with three differences: the copy gets a number, its text is wiped on
// every path that refuses it, and a timer is started to empty the clipboard.
Status put_secret(std::string text) {
    GtkClipboard* board = system_clipboard();
    if (!board) {
        drelt::matrix::crypto::wipe(text);
        return fail(std::string(refused_text));
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(list, gdk_atom_intern("x-kde-passwordManagerHint", FALSE), 0, 0);
    gtk_target_list_add_text_targets(list, text_info);
    gint n = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
    // The hint is target 0, matching the info number it was added with above. The number is taken
    // even if GTK then refuses the clipboard, which only leaves a gap in the sequence.
    auto* held = new Held{std::move(text), {{"x-kde-passwordManagerHint", "secret"}}, ++secrets_made};
    const gboolean taken =
        gtk_clipboard_set_with_data(board, table, static_cast<guint>(n), serve, clear_held, held);
    gtk_target_table_free(table, n);
    gtk_target_list_unref(list);
    if (!taken) {
        // clear_held does not run after a refusal, so the wipe it would have done is done here,
        // before the memory is released.
        drelt::matrix::crypto::wipe(*held->text);
        delete held;
        return fail(std::string(refused_text));
    }
    // No gtk_clipboard_set_can_store: a clipboard manager gets nothing of it to keep.
    held_secret = held->secret;
    // The timer carries the number of the copy, not a pointer to Held, because Held may be long
    // freed when it fires. The delay is passed in milliseconds, so the default 30 s becomes 30000.
    g_timeout_add(static_cast<guint>(secret_wipe_delay().count()), wipe_secret,
                  reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(held->secret)));
    return {};
}

// Only addresses that convert to a path on this machine are returned. A null list, when the
// clipboard has no URIs, skips the loop and gives an empty result.
std::vector<fs::path> files() {
    std::vector<fs::path> out;
    GtkClipboard* board = system_clipboard();
    if (!board) return out;
    gchar** uris = gtk_clipboard_wait_for_uris(board);
    for (gchar** u = uris; u && *u; ++u) {
        gchar* host = nullptr;
        gchar* name = g_filename_from_uri(*u, &host, nullptr);
        if (name && (!host || g_strcmp0(host, "localhost") == 0)) out.emplace_back(name);
        g_free(name);
        g_free(host);
    }
    g_strfreev(uris);
    return out;
}

// Works in two stages: the list of targets shows what is on offer, then only the needed contents
// are fetched. File addresses win, since a copied picture file may come with both its address and
// its pixels, and the address is enough.
Pasted pasted() {
    Pasted out;
    GtkClipboard* board = system_clipboard();
    if (!board) return out;
    GdkAtom* atoms = nullptr;
    gint n = 0;
    if (!gtk_clipboard_wait_for_targets(board, &atoms, &n)) return out;
    GdkAtom picture = GDK_NONE;
    bool uri_list = false;
    for (gint i = 0; i < n; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        const std::string type = name ? name : "";
        g_free(name);
        if (type.find('/') == std::string::npos) continue;  // TARGETS, TIMESTAMP and the like
        if (type == "text/uri-list") uri_list = true;
        // Keeps the first image type in the order the owner lists them; later ones are still
        // reported in types but not fetched.
        if (picture == GDK_NONE && type.rfind("image/", 0) == 0) picture = atoms[i];
        out.types.push_back(type);
    }
    g_free(atoms);
    if (uri_list) {
        gchar** uris = gtk_clipboard_wait_for_uris(board);
        for (gchar** u = uris; u && *u; ++u)
            if (g_str_has_prefix(*u, "file://")) out.uris.emplace_back(*u);
        g_strfreev(uris);
    }
    if (!out.uris.empty() || picture == GDK_NONE) return out;
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(board, picture);
    if (!data) return out;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    gchar* type = gdk_atom_name(picture);
    // The prefix "image/" is 6 characters and was checked when the atom was chosen, so "image/png"
    // leaves "png". The rest becomes the file extension, with "jpeg" shortened to "jpg".
    std::string sub = std::string(type).substr(6);
    g_free(type);
    if (sub == "jpeg") sub = "jpg";
    if (sub.empty()) sub = "png";
    // Empty contents set neither picture nor error, so the caller sees a paste without a picture.
    // The bytes belong to data and must be stored before it is freed below.
    if (bytes && length > 0) {
        auto path = media_win::stash_bytes(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length)),
                                           "Картинка." + sub);
        if (path) out.picture = *path;
        else out.error = path.error();
    }
    gtk_selection_data_free(data);
    return out;
}

std::vector<fs::path> files_from_any_thread() {
    // On the main thread the work is done directly: posting it and waiting would block the very
    // loop that has to run it.
    if (g_main_context_is_owner(g_main_context_default())) return files();
    // The promise is shared with the posted task because the wait may give up first. A late answer
    // then still has a live promise to set, and its result is dropped with it.
    auto promise = std::make_shared<std::promise<std::vector<fs::path>>>();
    auto future = promise->get_future();
    App::on_main([promise] { promise->set_value(files()); });
    // A main thread that is busy (or gone) must not hold a worker: no answer counts as no files.
    if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) return {};
    return future.get();
}

}  // namespace drelt::app::clipboard

namespace drelt::app::main {

using core::journal::write;

namespace {

// Gives a Status its command answer: null on success, otherwise the error, which is also
// journalled under the topic. The page receives the bare error without the topic.
Answer journalled(const Status& put, const char* topic) {
    if (put) return null_reply();
    write(true, std::string(topic) + put.error());
    return fail(put.error());
}

}  // namespace

Answer copy_text_cmd(Call& call) {
    return journalled(clipboard::put(call.arg<std::string>("text"), {}), "текст в буфер: ");
}

// The plain text goes along with the HTML, so a program that takes no formatting can still paste
// it.
Answer copy_html_cmd(Call& call) {
    std::vector<clipboard::Target> html{{"text/html", call.arg<std::string>("html")}};
    return journalled(clipboard::put(call.arg<std::string>("text"), std::move(html)),
                      "текст с оформлением в буфер: ");
}

// A picture that could not be stored fails the whole command. Otherwise all three keys are
// present, with picture null when there is none.
Answer paste_files_cmd(Call&) {
    const auto got = clipboard::pasted();
    if (!got.error.empty()) {
        write(true, "картинка из буфера обмена: " + got.error);
        return fail(got.error);
    }
    nlohmann::json out = {{"types", got.types}, {"uris", got.uris}, {"picture", nullptr}};
    if (got.picture) out["picture"] = *got.picture;
    return reply(std::move(out));
}

// The code is moved into put_secret, which wipes it if the clipboard refuses. The journal gets
// only the outcome, never the code.
Answer vault_copy(Call& call) {
    auto code = core::vault::copy_code(call.core().vault(), call.arg<std::string>("id"));
    if (!code) return fail(code.error());
    Status put = clipboard::put_secret(std::move(*code));
    if (!put) {
        write(true, "сейф: буфер обмена не принял код: " + put.error());
        return fail(put.error());
    }
    write(false, "сейф: код скопирован");
    return null_reply();
}

// Takes the picture from the raw body of the invocation rather than from a keyed argument, so a
// call without one is refused at once. The body is moved into the conversion and is not available
// afterwards.
Answer copy_image_cmd(Call& call) {
    if (!call.inv.raw) return fail(std::string("нет байтов картинки"));
    auto picture = media_win::clipboard_png(std::move(call.inv.body));
    if (!picture) {
        const std::string text = "картинка для буфера обмена не прочиталась";
        write(true, text);
        return fail(text);
    }
    const auto size = picture->size;
    Status put = clipboard::put(std::nullopt, {{"image/png", std::move(picture->png)}});
    if (!put) {
        write(true, put.error());
        return fail(put.error());
    }
    write(false,
          "картинка в буфере обмена: " + std::to_string(size.width) + "×" + std::to_string(size.height));
    return null_reply();
}

}  // namespace drelt::app::main
