#include "file_dialog.hpp"

#include <atspi/atspi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "webdriver.hpp"

namespace drelt::shelltest {

namespace {

using namespace std::chrono_literals;

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
using Node = std::unique_ptr<AtspiAccessible, Unref>;
template <typename T>
using Iface = std::unique_ptr<T, Unref>;

// A failed call (a dialog closing mid-walk, a busy program) reads as "not there", never as an abort.
class Err {
public:
    Err() = default;
    Err(const Err&) = delete;
    Err& operator=(const Err&) = delete;
    ~Err() { clear(); }
    GError** out() {
        clear();
        return &e_;
    }

private:
    void clear() {
        if (e_) g_error_free(e_);
        e_ = nullptr;
    }
    GError* e_ = nullptr;
};

std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// The desktop, its cache emptied: the library keeps what it read only as fresh as the events it is sent,
// and no listener here asks for those. (Caching nothing instead makes its own event handlers call the
// program from inside the bus's dispatch, which deadlocks.)
AtspiAccessible* desktop() {
    static AtspiAccessible* d = [] {
        atspi_init();
        return atspi_get_desktop(0);
    }();
    atspi_accessible_clear_cache(d);
    return d;
}

std::string name_of(AtspiAccessible* a) {
    Err err;
    return take(atspi_accessible_get_name(a, err.out()));
}

AtspiRole role_of(AtspiAccessible* a) {
    Err err;
    return atspi_accessible_get_role(a, err.out());
}

bool showing(AtspiAccessible* a) {
    Iface<AtspiStateSet> states(atspi_accessible_get_state_set(a));
    return states && atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING);
}

int child_count(AtspiAccessible* a) {
    Err err;
    return atspi_accessible_get_child_count(a, err.out());
}

Node child(AtspiAccessible* a, int i) {
    Err err;
    return Node(atspi_accessible_get_child_at_index(a, i, err.out()));
}

Node find_frame(pid_t pid, const std::string& title) {
    AtspiAccessible* top = desktop();
    for (int i = 0, n = child_count(top); i < n; ++i) {
        Node app = child(top, i);
        Err err;
        if (!app || atspi_accessible_get_process_id(app.get(), err.out()) != static_cast<guint>(pid))
            continue;
        atspi_accessible_clear_cache(app.get());
        for (int j = 0, m = child_count(app.get()); j < m; ++j) {
            Node frame = child(app.get(), j);
            if (frame && name_of(frame.get()) == title) return frame;
        }
    }
    return nullptr;
}

// What a step needs of the dialog: the shown location entry, the file list, the buttons.
struct Parts {
    Node frame;
    Node entry;
    Node table;
    std::vector<Node> buttons;
};

void collect(AtspiAccessible* a, Parts& parts) {
    const AtspiRole role = role_of(a);
    if (role == ATSPI_ROLE_TABLE) {
        // Its cells are many and of no use here.
        if (!parts.table) parts.table.reset(static_cast<AtspiAccessible*>(g_object_ref(a)));
        return;
    }
    // The popovers' entries (a new folder's name, a rename) exist hidden; the location entry only shows.
    if (role == ATSPI_ROLE_TEXT && !parts.entry && showing(a))
        parts.entry.reset(static_cast<AtspiAccessible*>(g_object_ref(a)));
    if (role == ATSPI_ROLE_PUSH_BUTTON)
        parts.buttons.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(a)));
    for (int i = 0, n = child_count(a); i < n; ++i)
        if (Node c = child(a, i)) collect(c.get(), parts);
}

Parts parts_of(pid_t pid, const std::string& title) {
    Parts parts;
    parts.frame = find_frame(pid, title);
    if (parts.frame) collect(parts.frame.get(), parts);
    return parts;
}

std::string text_of(AtspiAccessible* entry) {
    Iface<AtspiText> text(atspi_accessible_get_text_iface(entry));
    Err err;
    return text ? take(atspi_text_get_text(text.get(), 0, -1, err.out())) : std::string();
}

// The name of a file list row: its first cell holds the icon and the name.
std::string row_name(AtspiTable* table, int row) {
    Err err;
    Node cell(atspi_table_get_accessible_at(table, row, 0, err.out()));
    if (!cell) return {};
    if (std::string name = name_of(cell.get()); !name.empty()) return name;
    for (int i = 0, n = child_count(cell.get()); i < n; ++i)
        if (Node c = child(cell.get(), i))
            if (std::string name = name_of(c.get()); !name.empty()) return name;
    return {};
}

std::string active_window() {
    std::string id = command_output("xdotool getactivewindow 2>/dev/null");
    return id.substr(0, id.find('\n'));
}

bool poll(int ms, const auto& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

FileDialog::FileDialog(pid_t pid, std::string title, std::string window)
    : pid_(pid), title_(std::move(title)), window_(std::move(window)) {}

bool FileDialog::open() const {
    return find_frame(pid_, title_) != nullptr;
}

std::optional<std::vector<std::string>> FileDialog::listed() const {
    Parts parts = parts_of(pid_, title_);
    if (!parts.frame) return std::nullopt;
    std::vector<std::string> names;
    if (!parts.table) return names;
    Iface<AtspiTable> table(atspi_accessible_get_table_iface(parts.table.get()));
    Err err;
    const int rows = table ? atspi_table_get_n_rows(table.get(), err.out()) : 0;
    for (int r = 0; r < rows; ++r) names.push_back(row_name(table.get(), r));
    return names;
}

int FileDialog::selected() const {
    Parts parts = parts_of(pid_, title_);
    if (!parts.frame) return -1;
    if (!parts.table) return 0;
    Iface<AtspiTable> table(atspi_accessible_get_table_iface(parts.table.get()));
    Err err;
    return table ? atspi_table_get_n_selected_rows(table.get(), err.out()) : 0;
}

// ctrl+l toggles the entry, so it is pressed only while the entry is hidden, and each later try waits
// longer for the entry to appear before pressing again.
bool FileDialog::show_entry(int patience_ms) {
    command_output("xdotool windowactivate --sync " + window_ + " 2>/dev/null");
    const bool active = poll(2000, [&] { return active_window() == window_; });
    if (!active || parts_of(pid_, title_).entry) return false;
    command_output("xdotool key ctrl+l");
    return poll(patience_ms, [&] { return parts_of(pid_, title_).entry != nullptr; });
}

// Open is not taken while the entry is still settling (just shown, its folder still loading): the entry
// then keeps its text. Taken, it empties or hides the entry, or closes the dialog. So Open is pressed again,
// each time after a longer wait, only while the entry still holds exactly the path.
std::string FileDialog::enter(const std::string& path) {
    for (int attempt = 1; attempt <= 6; ++attempt) {
        Parts parts = parts_of(pid_, title_);
        if (!parts.frame) return "the dialog is gone";
        if (!parts.entry) {
            show_entry(1000 * attempt);
            continue;
        }
        if (text_of(parts.entry.get()) != path) {
            Iface<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(parts.entry.get()));
            Err err;
            if (!editable || !atspi_editable_text_set_text_contents(editable.get(), path.c_str(), err.out()))
                continue;
            // What Open acts on is what the entry holds then: a completion must not have changed it.
            if (text_of(parts.entry.get()) != path) continue;
        }
        if (!press("Open").empty()) continue;
        const bool taken = poll(500 * attempt, [&] {
            Parts now = parts_of(pid_, title_);
            return !now.frame || !now.entry || text_of(now.entry.get()) != path;
        });
        if (taken) return {};
    }
    return "the dialog did not take " + path + " from its location entry";
}

std::string FileDialog::select_all() {
    Parts parts = parts_of(pid_, title_);
    if (!parts.frame) return "the dialog is gone";
    if (!parts.table) return "the dialog has no file list";
    Iface<AtspiTable> table(atspi_accessible_get_table_iface(parts.table.get()));
    if (!table) return "the file list is no table";
    Err err;
    const int rows = atspi_table_get_n_rows(table.get(), err.out());
    for (int r = 0; r < rows; ++r) atspi_table_add_row_selection(table.get(), r, err.out());
    const int chosen = atspi_table_get_n_selected_rows(table.get(), err.out());
    if (rows > 0 && chosen == rows) return {};
    return std::to_string(chosen) + " of " + std::to_string(rows) + " rows are selected";
}

std::string FileDialog::press(const std::string& label) {
    Parts parts = parts_of(pid_, title_);
    if (!parts.frame) return "the dialog is gone";
    std::string seen;
    for (const Node& button : parts.buttons) {
        const std::string name = name_of(button.get());
        if (name != label || !showing(button.get())) {
            seen += " '" + name + "'";
            continue;
        }
        Iface<AtspiAction> action(atspi_accessible_get_action_iface(button.get()));
        Err err;
        if (action && atspi_action_do_action(action.get(), 0, err.out())) return {};
        return "the button " + label + " did not take the press";
    }
    return "no button " + label + " among" + seen;
}

}  // namespace drelt::shelltest
