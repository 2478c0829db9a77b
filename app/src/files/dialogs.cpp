// Open-file dialogs on the main thread, and the panel stepping aside while any is open.
#include "files/dialogs.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "base/app.hpp"
#include "files/produced.hpp"
#include "panel/call.hpp"

namespace drelt::app::panel {

namespace {

// Shows native file dialogs on the GTK main thread and brings their answers back to the coroutines
// that asked. A request is posted to the main thread, where open_dialog builds the chooser and
// leaves an OpenDialog with its signal; on_response takes that back, registers the chosen files
// and calls the reply. The reply resumes the waiting task on its own executor through Resume. A
// count of open dialogs, touched only on the main thread, hides the panel with the first and shows
// it again with the last.
struct OpenDialog {
    App* app;
    DialogReply reply;
};

std::size_t g_open = 0;  // main thread only

// GTK hands over both the list and the strings in it, so each name is freed after it is copied and
// the list itself at the end.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
        paths.emplace_back(static_cast<const char*>(f->data));
        g_free(f->data);
    }
    g_slist_free(files);
    return paths;
}

// Runs for cancelling and closing too; any response but ACCEPT leaves the paths empty, and the
// caller is still answered. The unique_ptr takes back what open_dialog allocated and frees it on
// return.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<OpenDialog> open(static_cast<OpenDialog*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_files(GTK_FILE_CHOOSER(dialog));
    // The files are registered before the reply, so they are already known when the page sends one
    // of them back.
    for (const auto& p : paths) produced::add(p);
    g_object_unref(dialog);
    // With two dialogs open, the first answer takes the count from 2 to 1 and the panel stays
    // away; the second takes it to 0 and the panel returns.
    if (g_open > 0 && --g_open == 0) call::on_panel_shown(*open->app);
    open->reply(std::move(paths));
}

}  // namespace

DialogKind dialog_kind(bool many, bool docs) {
    if (docs) return DialogKind::documents;
    return many ? DialogKind::photo_set : DialogKind::picture;
}

DialogSpec dialog_spec(DialogKind kind) {
    const DialogFilter pictures{"Картинки", {"jpg", "jpeg", "png", "webp", "gif", "bmp"}};
    switch (kind) {
        case DialogKind::picture:
            return {"Картинка", {pictures}, false};
        case DialogKind::photo_set:
            return {"Фото", {pictures}, true};
        case DialogKind::documents:
            return {"Файл",
                    {{"Документы, архивы, звук, видео",
                      {"pdf", "docx", "xlsx", "pptx", "odt",  "ods", "txt", "csv", "zip",  "7z",
                       "rar", "mp3",  "m4a",  "ogg",  "flac", "wav", "mp4", "mov", "webm", "mkv"}}},
                    true};
        case DialogKind::channel_list:
            return {"Список каналов", {{"Текст", {"txt", "csv", "md", "json"}}, {"Все файлы", {"*"}}}, false};
    }
    // Reached only by a value outside the enumerators; a new kind needs its own case, or it would
    // open a dialog with no title and no filters.
    return {};
}

// Letters become a bracket pair and other characters stay as they are: "mp4" gives "*.[mM][pP]4"
// and "7z" gives "*.7[zZ]". Only ASCII letters are folded, without regard to the locale.
std::string any_case_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string out = "*.";
    for (char c : extension) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - 'a' + 'A') : lower;
        if (lower == upper) {
            out.push_back(c);
        } else {
            out += '[';
            out += lower;
            out += upper;
            out += ']';
        }
    }
    return out;
}

GtkFileFilter* make_filter(const DialogFilter& filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, any_case_pattern(ext).c_str());
    return f;
}

void open_dialog(App& app, DialogKind kind, DialogReply reply) {
    const DialogSpec spec = dialog_spec(kind);
    // Unlike a widget, a native chooser is owned by whoever created it. This reference keeps it
    // alive while it is shown and is dropped in on_response.
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        spec.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, spec.many);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // The chooser takes over the floating reference of each filter, so none is released here.
    for (const auto& filter : spec.filters) gtk_file_chooser_add_filter(chooser, make_filter(filter));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), FALSE);
    auto* open = new OpenDialog{&app, std::move(reply)};
    g_signal_connect(native, "response", G_CALLBACK(on_response), open);
    // The count is read before it is raised, so only the first dialog hides the panel.
    if (g_open++ == 0) call::on_panel_hidden(app);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

std::size_t open_dialog_count() {
    return g_open;
}

}  // namespace drelt::app::panel

namespace drelt::app::main {

namespace asio = boost::asio;

namespace {

// The waiting task's handler, resumed on its own executor exactly once: with the dialog's files, or with
// none when the dialog's reply was dropped unanswered.
template <typename Handler>
class Resume {
public:
    explicit Resume(Handler h) : handler_(std::move(h)) {}
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;
    // The last holder of a dropped reply lands here, so the waiting task resumes with no files
    // instead of hanging forever. After a normal answer the handler is already gone and this does
    // nothing.
    ~Resume() { complete({}); }

    void complete(std::vector<std::string> paths) {
        if (!handler_) return;
        auto executor = asio::get_associated_executor(*handler_);
        // Posting rather than calling keeps the coroutine from running inside the GTK signal on
        // the main thread.
        asio::post(executor, [h = std::move(*handler_), p = std::move(paths)]() mutable {
            std::move(h)(std::move(p));
        });
        // A moved-from optional still counts as filled; without the reset the destructor would
        // post the spent handler a second time.
        handler_.reset();
    }

private:
    std::optional<Handler> handler_;
};

}  // namespace

asio::awaitable<std::vector<std::string>> file_dialog(App* app, panel::DialogKind kind) {
    if (!app) co_return std::vector<std::string>{};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::vector<std::string>)>(
        [app, kind](auto handler) {
            // std::function needs a copyable callable, while the handler can only be moved, so the
            // lambdas share it through a pointer.
            auto resume = std::make_shared<Resume<decltype(handler)>>(std::move(handler));
            App::on_main([app, kind, resume] {
                panel::open_dialog(*app, kind, [resume](std::vector<std::string> paths) {
                    resume->complete(std::move(paths));
                });
            });
        },
        asio::use_awaitable);
}

// A missing docs counts as false. A cancelled dialog answers with an empty array, not an error.
asio::awaitable<Answer> pick_cmd(Call& call) {
    const bool* docs = call.maybe<bool>("docs");
    const auto kind = panel::dialog_kind(call.arg<bool>("many"), docs && *docs);
    auto paths = co_await file_dialog(call.ctx.app, kind);
    co_return reply(nlohmann::json(paths));
}

}  // namespace drelt::app::main
