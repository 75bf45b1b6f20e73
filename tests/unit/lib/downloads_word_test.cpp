/*
 * Follows a download from the question whether it may start to the word the page gets at its end,
 * and on into the desktop's list of recent files. A Downloads object links its calls by the
 * download's number: choose_destination or begin comes first, finish ends that number once, and
 * registered and finished then tell what succeeded. The recent list is tested as text, as a file
 * in a temporary home, and through GTK's own manager. Those tests share the rule that whatever the
 * list's reader would refuse is left alone.
 */
#include "lib/downloads_word.hpp"
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/page_view.hpp"
#include "platform/recent_files.hpp"

#include "support/gtk_on_xvfb.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using downloads_word::Downloads;
using downloads_word::numbered_name;
using downloads_word::safe_file_name;
using test_support::TempHome;

// Separators become underscores first and leading dots and spaces go afterwards:
// "../../etc/passwd" turns into ".._.._etc_passwd" and then "_.._etc_passwd". Control characters
// vanish, each invalid byte becomes a replacement character, and a name with nothing left is
// called download.
TEST(DownloadsWord, SafeFileName) {
    struct Case {
        // A std::string, because one case holds a zero byte: its explicit length of 12 keeps the
        // part after that byte, where a plain literal would end at it.
        std::string suggested;
        std::string expected;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"Отчёт за май.xlsx", "Отчёт за май.xlsx"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"a/b\\c.txt", "a_b_c.txt"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"   ", "download"},
        {".bashrc", "bashrc"},
        {"... .hidden", "hidden"},
        {"line\nbreak\r\tname\x7f.txt", "linebreakname.txt"},
        {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
        {"bad\xff\xfe.txt", "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
        {"  spaced.txt  ", "spaced.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(safe_file_name(c.suggested), c.expected);
    }
}

// The last extension alone is protected. For a name ending in .tar.gz the cut falls before .gz and
// takes .tar with it, so the result ends in "y.gz".
TEST(DownloadsWord, LongNamesAreCutOnCharactersAndKeepTheirExtension) {
    struct Case {
        std::string suggested;
        std::string ends_with;
    } cases[] = {
        {std::string(300, 'a'), "aaa"},
        {std::string(300, 'a') + ".pdf", "a.pdf"},
        {std::string(150, 'x') + "\xD0\xB6" + std::string(150, 'y') + ".tar.gz", "y.gz"},
        {std::string(299, 'b') + "\xD0\xB6", "b"},
        {std::string(200, 'c') + "." + std::string(100, 'e'), "eee"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suggested.size());
        std::string name = safe_file_name(c.suggested);
        EXPECT_LE(name.size(), downloads_word::name_max_bytes);
        // A cut that would split a two-byte character steps back by one byte, so a long name ends
        // up at the cap or one byte below it.
        EXPECT_GE(name.size(), downloads_word::name_max_bytes - 1);
        EXPECT_TRUE(name.ends_with(c.ends_with)) << name;
        // Lossy decoding alters a text that holds a broken sequence, so getting the same text back
        // shows that no character was split.
        EXPECT_EQ(utf8::lossy(name), name);
    }
    // The name already fills the cap, so the five bytes of " (12)" have to come out of the part
    // before the extension.
    std::string numbered = numbered_name(safe_file_name(std::string(300, 'a') + ".pdf"), 12);
    EXPECT_LE(numbered.size(), downloads_word::name_max_bytes);
    EXPECT_TRUE(numbered.ends_with("a (12).pdf")) << numbered;
}

// Numbering starts at 2 and skips names that exist on disk as well as names held by downloads
// still running.
TEST(DownloadsWord, DestinationsAvoidFilesAndOtherDownloads) {
    TempHome home;
    fs::path folder = home.path() / "Downloads";
    home.write("Downloads/report.pdf", "old");
    home.write("Downloads/report (2).pdf", "old");
    Downloads downloads;
    // Two downloads of the same address are two files.
    EXPECT_EQ(downloads.choose_destination(1, folder, "report.pdf"), folder / "report (3).pdf");
    // No file called "report (3).pdf" exists; the name is taken because download 1 still holds it.
    EXPECT_EQ(downloads.choose_destination(2, folder, "report.pdf"), folder / "report (4).pdf");
    EXPECT_EQ(downloads.choose_destination(3, folder, "notes"), folder / "notes");
    // Without an extension the number goes at the very end.
    EXPECT_EQ(downloads.choose_destination(4, folder, "notes"), folder / "notes (2)");
    EXPECT_EQ(downloads.choose_destination(5, folder, "../report.pdf"), folder / "_report.pdf");
    // A finished download's name is free again only once its file is gone.
    ASSERT_TRUE(downloads.finish(3, false, "main", "en"));
    // Download 3 failed and left no file, so its name can be given again, while download 4 goes on
    // holding "notes (2)".
    EXPECT_EQ(downloads.choose_destination(6, folder, "notes"), folder / "notes");
}

// Ids are handed out in the order of success and not of start: download 11 ends first and becomes
// dl-1, download 10 follows as dl-2. A failed one gets a null id but still reports its name.
TEST(DownloadsWord, FinishGivesThePageDetailAndRegistersSuccesses) {
    TempHome home;
    fs::path folder = home.path();
    Downloads downloads;
    fs::path first = downloads.choose_destination(10, folder, "a.txt");
    fs::path second = downloads.choose_destination(11, folder, "a.txt");
    fs::path failed = downloads.choose_destination(12, folder, "b.txt");

    EXPECT_FALSE(downloads.finish(99, true, "main", "en")) << "a download never chosen here shows nothing";
    // The second finishes first: each keeps its own path and id.
    EXPECT_EQ(*downloads.finish(11, true, "main", "de"),
              (nlohmann::json{{"id", "dl-1"}, {"name", "a (2).txt"}, {"ok", true}, {"lang", "de"}}));
    EXPECT_EQ(*downloads.finish(10, true, "doc-1", "en"),
              (nlohmann::json{{"id", "dl-2"}, {"name", "a.txt"}, {"ok", true}, {"lang", "en"}}));
    EXPECT_EQ(*downloads.finish(12, false, "main", "fr"),
              (nlohmann::json{{"id", nullptr}, {"name", "b.txt"}, {"ok", false}, {"lang", "fr"}}));
    // Finishing forgets the number, so a second end reported for the same download adds no second
    // entry.
    EXPECT_FALSE(downloads.finish(10, true, "doc-1", "en")) << "a download finishes once";

    struct Case {
        const char* label;
        const char* id;
        std::optional<fs::path> expected;
    } cases[] = {
        {"main", "dl-1", second},       {"doc-1", "dl-2", first},       {"doc-1", "dl-1", std::nullopt},
        {"main", "dl-2", std::nullopt}, {"main", "dl-3", std::nullopt}, {"main", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.id);
        // An id is good only together with the window label its download finished under: dl-1
        // belongs to main, so doc-1 gets nothing for it.
        EXPECT_EQ(downloads.registered(c.label, c.id), c.expected);
    }
    // The failed download is not kept, so two of the three remain.
    EXPECT_EQ(downloads.finished().size(), 2u);
    (void)failed;
}

TEST(DownloadsWord, TheRegistryKeepsTheLast32) {
    TempHome home;
    Downloads downloads;
    // One more than the registry holds: the 33rd success pushes out dl-1, and the numbers run on
    // instead of being used again.
    for (std::uint64_t i = 1; i <= 33; ++i) {
        downloads.choose_destination(i, home.path(), "f" + std::to_string(i));
        ASSERT_TRUE(downloads.finish(i, true, "main", "en"));
    }
    auto finished = downloads.finished();
    ASSERT_EQ(finished.size(), downloads_word::finished_kept);
    EXPECT_EQ(finished.front().id, "dl-2");
    EXPECT_EQ(finished.back().id, "dl-33");
    // An id that has dropped out is answered like one that was never given.
    EXPECT_FALSE(downloads.registered("main", "dl-1"));
    EXPECT_EQ(downloads.registered("main", "dl-33"), home.path() / "f33");
}

// The names in a folder, hidden ones too.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration comes in no fixed order, so the names are sorted to compare with a
    // written list.
    std::sort(names.begin(), names.end());
    return names;
}

// begin answers with the path of a hidden part file to write into, and finish moves that file to
// its final name or drops it.
TEST(DownloadsWord, ABegunDownloadTakesItsNameOnlyWhenItEndsWhole) {
    TempHome home;
    fs::path folder = home.path() / "Downloads";  // made by the first download
    Downloads downloads;
    auto whole = downloads.begin(1, folder, "report.pdf");
    // The same name as the download before it, which is still running, so this one is set down for
    // "report (2).pdf".
    auto broken = downloads.begin(2, folder, "report.pdf");
    auto overtaken = downloads.begin(3, folder, "notes.txt");
    ASSERT_TRUE(whole && broken && overtaken);
    // Only hidden files are written meanwhile; nothing is under a final name yet.
    for (const auto& name : names_in(folder)) EXPECT_TRUE(name.starts_with(".murmurly-download-")) << name;
    std::ofstream(*whole) << "pdf bytes";
    std::ofstream(*broken) << "half of it";
    std::ofstream(*overtaken) << "notes";
    // Another program takes the name meanwhile: it keeps it.
    home.write("Downloads/notes.txt", "theirs");

    EXPECT_EQ(*downloads.finish(1, true, "main", "en"),
              (nlohmann::json{{"id", "dl-1"}, {"name", "report.pdf"}, {"ok", true}, {"lang", "en"}}));
    // The detail names the file as it would have been called, though nothing is kept under that
    // name.
    EXPECT_EQ(*downloads.finish(2, false, "main", "en"),
              (nlohmann::json{{"id", nullptr}, {"name", "report (2).pdf"}, {"ok", false}, {"lang", "en"}}));
    // notes.txt was free when the download began, so the name has to be checked again at the end,
    // where it is now taken. The id is dl-2 because the failure in between used up no number.
    EXPECT_EQ(*downloads.finish(3, true, "main", "en"),
              (nlohmann::json{{"id", "dl-2"}, {"name", "notes (2).txt"}, {"ok", true}, {"lang", "en"}}));

    // The listing includes hidden names, so a part file left behind by the broken download would
    // show up here.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"notes (2).txt", "notes.txt", "report.pdf"}));
    EXPECT_EQ(test_support::read_file(folder / "report.pdf"), "pdf bytes");
    EXPECT_EQ(test_support::read_file(folder / "notes.txt"), "theirs");
    EXPECT_EQ(test_support::read_file(folder / "notes (2).txt"), "notes");
    // The registry has to follow the name the file really got, and not the one planned at the
    // start.
    EXPECT_EQ(downloads.registered("main", "dl-2"), folder / "notes (2).txt");
}

TEST(DownloadsWord, AFolderThatTakesNoFileFailsTheDownloadAndLeavesNothing) {
    TempHome home;
    // Even for root, nothing can be made inside a regular file.
    fs::path blocked = home.write("blocked", "a file, not a folder");
    Downloads downloads;
    // The folder would have to be made inside a regular file, so no part file comes back. The
    // number is remembered all the same, which lets finish below still produce a detail for the
    // page.
    auto part = downloads.begin(7, blocked / "Downloads", "report.pdf");
    EXPECT_FALSE(part);
    // The engine's success is overruled: without a part file there is nothing to keep, so ok is
    // false and the id null.
    EXPECT_EQ(*downloads.finish(7, true, "main", "en"),
              (nlohmann::json{{"id", nullptr}, {"name", "report.pdf"}, {"ok", false}, {"lang", "en"}}));
    EXPECT_TRUE(downloads.finished().empty());
    EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"blocked"}));
}

TEST(DownloadsWord, ThePageGetsTheWordScriptAndTheNotificationIsSilent) {
    // The quotes and the closing tag in the name test that it travels as data.
    nlohmann::json detail = {{"id", "dl-4"}, {"name", "a \"quoted\" </script>.txt"}, {"ok", true}, {"lang", "de"}};
    std::string call = downloads_word::download_word_call(detail);
    EXPECT_TRUE(call.starts_with("((d) => {")) << call.substr(0, 40);
    // The detail follows as the function's argument in its dumped JSON form, where the quotes of
    // the name are escaped and cannot end the string early.
    EXPECT_TRUE(call.ends_with(")(" + detail.dump() + ");")) << call.substr(call.size() - 80);
    EXPECT_EQ(call.find("The word of a finished download"), std::string::npos) << "the leading comment is cut";

    auto post = downloads_word::download_notification("dl-4", "a.txt");
    EXPECT_EQ(post.identifier, "dl-4");
    EXPECT_EQ(post.title, "File downloaded");
    EXPECT_EQ(post.body, "a.txt");
    EXPECT_EQ(post.category, "download");
    EXPECT_EQ(post.thread, std::nullopt);
    EXPECT_TRUE(post.silent);
}

// Who may start a download: what the engine tells of each, and the answer. The site is the page, whatever a
// window shows.
TEST(DownloadsWord, ADownloadStartsOnlyFromThePersonOrTheSitesOwnDocument) {
    const std::string site = "https://chat.example/";
    struct Case {
        const char* what;
        platform::page_view::DownloadStart start;
        std::string site;
        bool allowed;
    };
    // The person's click allows any address. Otherwise the sending document decides, not the file:
    // the site's page may fetch from another host, while a foreign document may not even fetch the
    // site's own file. A blob has no sender here and is judged by the origin inside its address.
    // Another port makes another origin, and an empty site matches nothing.
    const Case cases[] = {
        {"the person's click in a foreign frame",
         {"https://evil.example/a.desktop", "https://evil.example/f", true},
         site,
         true},
        {"the page's own link", {"https://chat.example/r.pdf", "https://chat.example/room/7", false}, site, true},
        {"the page's link to another site", {"https://cdn.example/r.pdf", "https://chat.example/", false}, site, true},
        {"the page's own blob", {"blob:https://chat.example/5f1c", "", false}, site, true},
        {"a foreign frame's link", {"https://evil.example/a.desktop", "https://evil.example/f", false}, site, false},
        {"a foreign frame's link without a Referer", {"https://evil.example/a.desktop", "", false}, site, false},
        {"a foreign frame's blob", {"blob:https://evil.example/5f1c", "", false}, site, false},
        {"a foreign frame's form or link aimed at the top, to the site's own file",
         {"https://chat.example/files/a", "https://evil.example/f", false},
         site,
         false},
        {"the site's own file in the top frame, sent by no document the request names",
         {"https://chat.example/files/a", "", false},
         site,
         false},
        {"a data: address", {"data:text/plain,x", "", false}, site, false},
        {"a page of another site that a window shows, its own link",
         {"https://evil.example/a.desktop", "https://evil.example/page", false},
         site,
         false},
        {"a page of another site that a window shows, its own blob",
         {"blob:https://evil.example/5f1c", "", false},
         site,
         false},
        {"a site of another port",
         {"https://chat.example:8443/r.pdf", "https://chat.example:8443/", false},
         site,
         false},
        {"no site", {"https://chat.example/r.pdf", "https://chat.example/", false}, "", false},
    };
    for (const Case& one : cases)
        EXPECT_EQ(downloads_word::download_allowed(one.start, one.site), one.allowed) << one.what;
}

// A finished download joins the desktop's recently used files as GTK's own list holds them, and the entries
// there stay; a text that is no list gets nothing.
TEST(DownloadsWord, TheRecentFilesListGainsTheDownload) {
    const fs::path file = "/home/someone/Downloads/report (2).txt";
    // In the address the space is written as %20 while the parentheses stay as they are.
    const std::string uri = "file:///home/someone/Downloads/report%20(2).txt";
    // An empty text counts as no list yet and starts a new one, unlike the broken text at the end,
    // which gives nothing.
    auto made = platform::recent_files::with("", file);
    ASSERT_TRUE(made);
    EXPECT_NE(made->find("href=\"" + uri + "\""), std::string::npos) << *made;
    EXPECT_NE(made->find("text/plain"), std::string::npos) << *made;

    // Adding to the text made above has to carry its first entry over.
    auto kept = platform::recent_files::with(*made, "/home/someone/Downloads/other.pdf");
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("href=\"" + uri + "\""), std::string::npos) << *kept;
    EXPECT_NE(kept->find("file:///home/someone/Downloads/other.pdf"), std::string::npos) << *kept;

    EXPECT_FALSE(platform::recent_files::with("not a list <<<", file));
}

// The list is never grown past what its reader takes: an addition that would is not written, and the list
// stays as it was; one within the cap lands.
TEST(DownloadsWord, TheRecentFilesListNeverGrowsPastItsReadersCap) {
    const fs::path file = "/home/someone/Downloads/report.txt";
    // One entry of a long name, sized so that the list stands just under the cap.
    auto sized = [](size_t name_bytes) { return platform::recent_files::with("", "/" + std::string(name_bytes, 'a')); };
    // The frame is what a list of one entry takes besides the name: the size with a one-letter
    // name, less that letter. Each further letter is to add one byte, so a name of cap less frame
    // less 100 gives a list 100 bytes under the cap.
    size_t frame = sized(1)->size() - 1;
    const struct {
        const char* what;
        size_t below_cap;
        bool grows;
    } cases[] = {{"far below the cap", downloads_word::recent_list_max_bytes - 10000, true},
                 {"just below the cap", 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        std::optional<std::string> list = sized(downloads_word::recent_list_max_bytes - frame - c.below_cap);
        ASSERT_TRUE(list);
        // Checks the sizing itself: a starting list already past the cap would be refused for
        // another reason than the one tested.
        ASSERT_LE(list->size(), downloads_word::recent_list_max_bytes);
        fs::path path = home.write(".local/share/recently-used.xbel", *list);
        // No list path is passed in; the function has to find the list in the data folder of the
        // temporary home.
        downloads_word::add_to_recent_files(file);
        std::string after = test_support::read_file(path);
        EXPECT_LE(after.size(), downloads_word::recent_list_max_bytes);
        // One more entry needs more than the 100 bytes left in the second case, but fits easily
        // into 10000.
        EXPECT_EQ(after.find("report.txt") != std::string::npos, c.grows);
        if (!c.grows) {
            // Compared whole, so dropping or shortening the old entry to make room would fail too.
            EXPECT_EQ(after, *list);
        }
    }
}

// The bytes this thread has read so far, as the system counts them.
uint64_t bytes_read_here() {
    // Linux counts in rchar the bytes handed over by read calls, also those served from the page
    // cache, so a read shows even when no disk is touched. Reading this file counts as well.
    const std::string io = test_support::read_file("/proc/thread-self/io");
    const size_t at = io.find("rchar: ");
    // Skips the seven characters of the label; the conversion stops at the line's end. A missing
    // field gives 0.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// The check of what stands at the list's name says what the list's reader would take from it,
// and reads none of a list's bytes to say it.
TEST(DownloadsWord, WhetherTheRecentListIsReadableIsToldWithoutReadingIt) {
    const struct {
        const char* what;
        // A plain function pointer, so the lambdas in the table can capture nothing and get the
        // list's path as an argument.
        void (*put)(const fs::path& list);
        bool readable;
    } cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"a list at the cap",
         [](const fs::path& list) { std::ofstream(list) << std::string(downloads_word::recent_list_max_bytes, 'a'); },
         true},
        {"a file past the cap",
         [](const fs::path& list) {
             // One byte over, next to the case exactly at the cap, which is still readable.
             std::ofstream(list) << std::string(downloads_word::recent_list_max_bytes + 1, 'a');
         },
         false},
        {"a pipe", [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }, false},
        {"a link to a list",
         [](const fs::path& list) {
             // The target is a small regular file, so it is the link itself that makes this case
             // unreadable.
             std::ofstream(list.string() + ".real") << "<xbel/>";
             fs::create_symlink(list.string() + ".real", list);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path list = home.path() / "recently-used.xbel";
        c.put(list);
        // Taken after the case has set up its file, so that work stays out of the count.
        const uint64_t before = bytes_read_here();
        EXPECT_EQ(downloads_word::recent_list_readable(list), c.readable);
        // The counter's own file is read in between, so the difference is not zero; 64 KiB leaves
        // room for that.
        EXPECT_LT(bytes_read_here() - before, 64u << 10) << "the check read the list";
        // Comes after the count because the reader does read the list. For the pipe it also has to
        // come back without waiting for a writer, as there is none.
        EXPECT_EQ(downloads_word::read_recent_list(list).has_value(), c.readable) << "the reader and the check differ";
    }
}

// GTK's own reader of the desktop's recent files, which its first file chooser makes, is handed a private copy
// of what the list's reader here took: it shows the list's entries, and a pipe that takes the list's place later
// is neither read nor written, also when GTK's main loop returns, where GTK writes its list.
class RecentListGuard : public test_support::GtkOnXvfb {};

TEST_F(RecentListGuard, GtksRecentManagerSeesOnlyACopyOfWhatTheReaderTook) {
    // Has to come before the default manager is asked for: GTK makes that object once and hands
    // out the same one from then on.
    downloads_word::guard_file_choosers();
    const fs::path list = fs::path(g_get_user_data_dir()) / "recently-used.xbel";
    // A stop here keeps the writes and the rename below inside the temporary home if GTK's data
    // folder should point elsewhere.
    ASSERT_TRUE(list.string().starts_with(m_home.path().string())) << list;
    auto text = platform::recent_files::with("", "/home/someone/Downloads/report.txt");
    ASSERT_TRUE(text);
    m_home.write(fs::relative(list, m_home.path()), *text);

    GtkRecentManager* manager = gtk_recent_manager_get_default();
    auto count = [manager] {
        // The caller owns the returned list and a reference to each item, so both are released
        // after counting.
        GList* items = gtk_recent_manager_get_items(manager);
        size_t n = g_list_length(items);
        g_list_free_full(items, reinterpret_cast<GDestroyNotify>(gtk_recent_info_unref));
        return n;
    };
    EXPECT_EQ(count(), 1u);
    gchar* read = nullptr;
    // The property comes back as a fresh copy of the string, which is why it is freed below.
    g_object_get(manager, "filename", &read, nullptr);
    ASSERT_NE(read, nullptr);
    // The manager must be looking at another path than the real list, while the count above shows
    // the list's entry in it.
    EXPECT_NE(fs::path(read), list);
    g_free(read);

    const fs::path pipe = list.parent_path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The pipe is made under another name and renamed over the list, so it takes the place in one
    // step.
    fs::rename(pipe, list);
    test_support::settle();
    // The entry is still there although a pipe now stands at the list's name, so the manager did
    // not turn to it.
    EXPECT_EQ(count(), 1u);
    // The main loop's return, where GTK writes its list whatever changed.
    g_idle_add(+[](gpointer) -> gboolean {
        // Runs once when the loop is idle and ends it, so that gtk_main below returns by itself.
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    gtk_main();
    // A write that replaced the list would have left a regular file at this name.
    EXPECT_TRUE(fs::is_fifo(list)) << "GTK wrote over the list";
}

}  // namespace
