// The desktop's list of recently used files as GTK keeps it: GLib's bookmark file for the list's text, and
// GTK's recent manager for what its file choosers read.
#include "platform/recent_files.hpp"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <string>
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

// The guard's reader, GTK's own handler that it stands before, and the folder of the private copy GTK is handed.
// Set once on the main loop, read there only (the folder also at the exit), never destroyed: GTK may make its
// manager at any moment of the run.
std::function<std::optional<std::string>(const std::filesystem::path&)>* read_list = nullptr;
void (*gtk_set_property)(GObject*, guint, const GValue*, GParamSpec*) = nullptr;
OwnFolder* own_folder = nullptr;

constexpr const char* copy_name = "recently-used.xbel";
constexpr const char* copy_temporary = "recently-used.xbel.tmp";

void remove_private_copy() {
    if (own_folder == nullptr) return;
    ::unlinkat(own_folder->fd, copy_temporary, 0);
    ::unlinkat(own_folder->fd, copy_name, 0);
}

bool write_all(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// A copy of `text` in the program's own folder, written through the folder's descriptor to a fresh file and
// renamed into place; nothing when it cannot be made. GTK is handed the copy through the descriptor it was
// written with (`/proc/self/fd/N`, which opens that very file again), never by its name: whatever comes to stand
// at the name afterwards (a pipe whose open would hold the main loop for good, another list) is never opened.
// The descriptor of the copy handed last stays open for the run; the copy goes at the program's end.
std::optional<std::filesystem::path> private_copy(std::string text) {
    if (own_folder == nullptr) return std::nullopt;
    static const bool removed_at_exit = std::atexit(remove_private_copy) == 0;
    (void)removed_at_exit;
    static int handed = -1;
    const int folder = own_folder->fd;
    ::unlinkat(folder, copy_temporary, 0);
    // An empty list is a list of no entries, which GTK reads as it reads no file.
    if (text.empty()) {
        GBookmarkFile* none = g_bookmark_file_new();
        gsize length = 0;
        gchar* data = g_bookmark_file_to_data(none, &length, nullptr);
        if (data != nullptr) text.assign(data, length);
        g_free(data);
        g_bookmark_file_free(none);
    }
    const int file = ::openat(folder, copy_temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return std::nullopt;
    if (!write_all(file, text) || ::renameat(folder, copy_temporary, folder, copy_name) != 0) {
        ::close(file);
        ::unlinkat(folder, copy_temporary, 0);
        return std::nullopt;
    }
    if (handed >= 0) ::close(handed);
    handed = file;
    return std::filesystem::path("/proc/self/fd") / std::to_string(file);
}

// The manager's list is a construct-time property: set as the manager is made, where GTK reads it at once. It is
// given a private copy of what the list's one reader here took from the person's list, so that GTK reads nothing
// that reader did not and never writes the person's file: only the program's own writer does. A list that may not
// be read is not handed on at all, which leaves the manager without one, the state GTK itself takes when it
// cannot make its data folder: it then reads, watches and writes nothing, and its choosers are told there are no
// recent files to offer.
void guarded_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    if (g_strcmp0(pspec->name, "filename") != 0) return gtk_set_property(object, id, value, pspec);
    const char* asked = g_value_get_string(value);
    std::filesystem::path list = asked != nullptr && *asked != '\0'
                                     ? std::filesystem::path(asked)
                                     : std::filesystem::path(g_get_user_data_dir()) / "recently-used.xbel";
    std::optional<std::string> text = (*read_list)(list);
    std::optional<std::filesystem::path> copy = text ? private_copy(*text) : std::nullopt;
    if (!copy) {
        g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
        return;
    }
    GValue private_value = G_VALUE_INIT;
    g_value_init(&private_value, G_TYPE_STRING);
    g_value_set_string(&private_value, copy->c_str());
    gtk_set_property(object, id, &private_value, pspec);
    g_value_unset(&private_value);
}

// The manager's own "changed" handler reads its list again, by its name and on the main loop, whenever its file
// monitor says something changed there; a pipe that comes to stand at the name between any check here and that
// read holds the main loop for good. Nobody but GTK writes the private copy, and what GTK keeps is in its memory
// (its choosers read that), so the handler is never run: the copy is read once, as the manager is made. Its
// writes of its own changes are left out with it; the copy is the program's alone and goes at its end. The
// choosers' own handlers of the signal still run.
void guarded_changed(GtkRecentManager*) {}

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

void guard_choosers(std::function<std::optional<std::string>(const std::filesystem::path& list)> read,
                    std::optional<OwnFolder> folder) {
    if (folder) {
        if (own_folder == nullptr) own_folder = new OwnFolder(std::move(*folder));
        else *own_folder = std::move(*folder);
    }
    if (read_list != nullptr) {
        *read_list = std::move(read);
        return;
    }
    read_list = new std::function<std::optional<std::string>(const std::filesystem::path&)>(std::move(read));
    // The class stays referenced for the run, so that its handlers stay the guarded ones.
    auto* manager_class = static_cast<GtkRecentManagerClass*>(g_type_class_ref(GTK_TYPE_RECENT_MANAGER));
    GObjectClass* object_class = G_OBJECT_CLASS(manager_class);
    gtk_set_property = std::exchange(object_class->set_property, guarded_set_property);
    manager_class->changed = guarded_changed;
}

}  // namespace platform::recent_files
