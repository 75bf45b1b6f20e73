// The desktop's list of recently used files as GTK keeps it: GLib's bookmark file for the list's text, and
// GTK's recent manager for what its file choosers read.
#include "platform/recent_files.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::recent_files {
namespace {

// GTK's recent manager keeps this many entries, the most recently changed.
constexpr size_t recent_files_kept = 1000;

void drop_oldest(GBookmarkFile* bookmarks, size_t kept) {
    gsize count = 0;
    gchar** uris = g_bookmark_file_get_uris(bookmarks, &count);
    if (count > kept) {
        std::vector<std::pair<gint64, const gchar*>> dated;
        for (gsize i = 0; i < count; ++i) {
            GDateTime* modified = g_bookmark_file_get_modified_date_time(bookmarks, uris[i], nullptr);
            dated.emplace_back(modified != nullptr ? g_date_time_to_unix(modified) : 0, uris[i]);
        }
        std::ranges::sort(dated, [](const auto& a, const auto& b) { return a.first > b.first; });
        for (size_t i = kept; i < dated.size(); ++i) g_bookmark_file_remove_item(bookmarks, dated[i].second, nullptr);
    }
    g_strfreev(uris);
}

// The guard's question, and GTK's own handlers that it stands before. Set once on the main loop, read there
// only, never destroyed: GTK may make or tell its manager at any moment of the run.
std::function<bool(const std::filesystem::path&)>* readable_list = nullptr;
void (*gtk_set_property)(GObject*, guint, const GValue*, GParamSpec*) = nullptr;
void (*gtk_changed)(GtkRecentManager*) = nullptr;

// The manager's list is a construct-time property: set as the manager is made, where GTK reads it at once. A
// list that may not be read is not handed on, which leaves the manager without one, the state GTK itself
// takes when it cannot make its data folder: it then reads, watches and writes nothing. Its choosers are told
// there are no recent files to offer.
void guarded_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    if (g_strcmp0(pspec->name, "filename") == 0) {
        const char* asked = g_value_get_string(value);
        std::filesystem::path list = asked != nullptr && *asked != '\0'
                                         ? std::filesystem::path(asked)
                                         : std::filesystem::path(g_get_user_data_dir()) / "recently-used.xbel";
        if (!(*readable_list)(list)) {
            g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
            return;
        }
    }
    gtk_set_property(object, id, value, pspec);
}

// The manager's "changed" handler reads the list again when something else changed it (GTK's file monitor
// says so), and writes it after GTK's own change: neither while what stands there may not be read.
void guarded_changed(GtkRecentManager* manager) {
    gchar* list = nullptr;
    g_object_get(manager, "filename", &list, nullptr);
    bool go_on = list == nullptr || (*readable_list)(std::filesystem::path(list));
    g_free(list);
    if (go_on) gtk_changed(manager);
}

}  // namespace

std::optional<std::string> with(std::string_view list, const std::filesystem::path& file) {
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri == nullptr) return std::nullopt;
    GBookmarkFile* bookmarks = g_bookmark_file_new();
    bool read = list.empty() || g_bookmark_file_load_from_data(bookmarks, list.data(), list.size(), nullptr);
    std::optional<std::string> text;
    if (read) {
        // The entry GTK's recent manager makes for a file it is handed: its type from its name, and this
        // program as the application that used it.
        gboolean uncertain = FALSE;
        gchar* type = g_content_type_guess(file.c_str(), nullptr, 0, &uncertain);
        gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
        g_bookmark_file_set_mime_type(bookmarks, uri, mime != nullptr ? mime : "application/octet-stream");
        const char* name = g_get_application_name();
        const char* program = g_get_prgname();
        std::string exec = std::string(program != nullptr ? program : "murmurly") + " %u";
        g_bookmark_file_add_application(bookmarks, uri, name != nullptr ? name : "Murmurly", exec.c_str());
        g_free(mime);
        g_free(type);
        drop_oldest(bookmarks, recent_files_kept);
        gsize length = 0;
        gchar* data = g_bookmark_file_to_data(bookmarks, &length, nullptr);
        if (data != nullptr) text.emplace(data, length);
        g_free(data);
    }
    g_bookmark_file_free(bookmarks);
    g_free(uri);
    return text;
}

void guard_choosers(std::function<bool(const std::filesystem::path& list)> readable) {
    if (readable_list != nullptr) {
        *readable_list = std::move(readable);
        return;
    }
    readable_list = new std::function<bool(const std::filesystem::path&)>(std::move(readable));
    // The class stays referenced for the run, so that its handlers stay the guarded ones.
    auto* manager_class = static_cast<GtkRecentManagerClass*>(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));
    GObjectClass* object_class = G_OBJECT_CLASS(manager_class);
    gtk_set_property = std::exchange(object_class->set_property, guarded_set_property);
    gtk_changed = std::exchange(manager_class->changed, guarded_changed);
}

}  // namespace platform::recent_files
