// Another program's files, as a file manager offers them: `drag-source X Y FILE...` shows a window at X, Y
// that a drag of those files may start from anywhere in; `drag-source --copy PICTURE.png [FILE...]` puts the
// picture, and the files' addresses when given, on the clipboard in one go, as a browser or file manager
// copies them. Files are given by path and offered by address. Each prints "ready" once it is set up, and
// serves until it is ended.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<gchar*> uris;

// The file's address as GTK writes it (percent-encoded); it lives as long as the program.
void offer(const char* path) {
    uris.push_back(g_filename_to_uri(path, nullptr, nullptr));
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    gtk_selection_data_set_uris(data, uris.data());
}

std::string picture;
enum Target : guint { kUris, kPng };

void on_clip(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    if (info == kUris) {
        gtk_selection_data_set_uris(data, uris.data());
    } else {
        gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                               reinterpret_cast<const guchar*>(picture.data()), static_cast<gint>(picture.size()));
    }
}

int copy(int argc, char** argv) {
    std::ifstream in(argv[2], std::ios::binary);
    picture.assign(std::istreambuf_iterator<char>(in), {});
    for (int i = 3; i < argc; ++i) offer(argv[i]);
    uris.push_back(nullptr);
    std::vector<GtkTargetEntry> targets;
    if (argc > 3) targets.push_back({const_cast<gchar*>("text/uri-list"), 0, kUris});
    targets.push_back({const_cast<gchar*>("image/png"), 0, kPng});
    GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!gtk_clipboard_set_with_data(clip, targets.data(), static_cast<guint>(targets.size()), on_clip,
                                     [](GtkClipboard*, gpointer) { gtk_main_quit(); }, nullptr))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc >= 3 && std::string(argv[1]) == "--copy") return copy(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: drag-source X Y FILE...\n");
        return 2;
    }
    for (int i = 3; i < argc; ++i) offer(argv[i]);
    uris.push_back(nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-get", G_CALLBACK(on_get), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         std::printf("ready\n");
                         std::fflush(stdout);
                         return FALSE;
                     }),
                     nullptr);
    gtk_main();
    return 0;
}
