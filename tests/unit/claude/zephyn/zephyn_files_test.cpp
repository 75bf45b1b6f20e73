/*
 * Runs the file operations of zephyn_files against a real temporary folder and compares their JSON
 * answers or error codes word for word. Operations take a list of grants, a grant id and a path
 * relative to the granted folder; they resolve the path inside that folder first and act
 * afterwards. Much of the checking concerns paths and links that lead out, including links swapped
 * in between the resolving and the use. The rest covers size and count limits, the order of
 * results, copying, moving and the trash. A last test tries thousands of generated paths against
 * the resolving functions alone.
 */
#include "claude/zephyn/zephyn_files.hpp"

#include "support/temp_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using zephyn_files::Failure;
using zephyn_files::GrantError;

// Both ids grant the same folder and differ in the right to write, so a refusal under the second
// one comes from the grant and not from the path.
constexpr std::string_view writable_id = "grt_00000000000000aa";
constexpr std::string_view reading_id = "grt_00000000000000bb";

// A granted folder "proj" with a sibling "proj-evil" that shares its name as a prefix and must stay out
// of reach, and the person's trash.
class ZephynFilesTest : public ::testing::Test {
protected:
    // The base is resolved first because tests compare absolute paths as text, and a temporary
    // folder reached through a link would never match.
    ZephynFilesTest() {
        m_base = fs::canonical(m_home.path());
        m_root = m_base / "proj";
        m_evil = m_base / "proj-evil";
        fs::create_directories(m_root);
        fs::create_directories(m_evil);
        write(m_evil / "secret.txt", "secret");
        m_grants = {{std::string(writable_id), m_root.string(), "proj", true, 1},
                    {std::string(reading_id), m_root.string(), "proj", false, 2}};
        m_trash = m_base / ".local/share/Trash";
    }

    // Writes straight to the disk, past the grants, creating missing parents and replacing what
    // was there.
    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    // Needs a relative path: joining with an absolute one would drop m_root and return the other
    // path.
    fs::path in(std::string_view relative) const { return m_root / relative; }

    // Folds success and failure into one string, so a table can hold either as its expected value.
    std::string text(const zephyn_files::Result<std::string>& result) const {
        return result ? *result : "error: " + zephyn_files::failure_text(result.error());
    }
    // Reads through the writable grant and returns the first item only. For a picture that is its
    // caption, not its bytes.
    std::string read(std::string_view path, std::optional<int64_t> offset = std::nullopt,
                     std::optional<int64_t> limit = std::nullopt) const {
        auto items = zephyn_files::read_file(m_grants, writable_id, path, offset, limit);
        if (!items) return "error: " + zephyn_files::failure_text(items.error());
        return std::get<std::string>(items->at(0));
    }

    test_support::TempHome m_home;
    fs::path m_base;
    fs::path m_root;
    fs::path m_evil;
    fs::path m_trash;
    zephyn_files::Grants m_grants;
};

TEST(ZephynPathsTest, PathIsSafe) {
    struct Case {
        std::string name;
        std::string path;
        bool safe;
    };
    // Each letter takes two bytes in UTF-8, so this is 2,048 bytes but 1,024 characters. It shows
    // that the limit counts characters.
    const std::string cyrillic_1024 = [] {
        std::string out;
        for (int at = 0; at < 1024; ++at) out += "я";
        return out;
    }();
    // A ".." component is refused wherever it stands, even in "a/../b", which would stay inside.
    // The NUL case passes its length of 11 explicitly, as the string would otherwise end at
    // "a.txt" and be accepted.
    const std::vector<Case> cases = {
        {"a name", "a.txt", true},
        {"nested", "a/b/c.txt", true},
        {"dot", ".", true},
        {"dot components", "./a/./b", true},
        {"double slash", "a//b", true},
        {"empty", "", false},
        {"parent", "..", false},
        {"parent inside", "a/../b", false},
        {"parent at the end", "a/..", false},
        {"sibling through parent", "../proj-evil/secret.txt", false},
        {"absolute", "/etc/passwd", false},
        {"NUL byte", std::string("a.txt\0/../x", 11), false},
        {"1,024 characters", std::string(1024, 'a'), true},
        {"1,025 characters", std::string(1025, 'a'), false},
        {"1,024 two-byte characters", cyrillic_1024, true},
        {"1,025 two-byte characters", cyrillic_1024 + "я", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(zephyn_files::path_is_safe(test.path), test.safe);
    }
}

TEST(ZephynPathsTest, JsonQuoteImageTypesAndDisplayPaths) {
    EXPECT_EQ(zephyn_files::json_quote("a\"b\\c\td\ne\rf\x01g/é"), R"("a\"b\\c\td\ne\rf\u0001g/é")");
    EXPECT_EQ(zephyn_files::os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(zephyn_files::image_media_type("a/b.PNG"), "image/png");
    EXPECT_EQ(zephyn_files::image_media_type("b.jpeg"), "image/jpeg");
    EXPECT_EQ(zephyn_files::image_media_type("b.JpG"), "image/jpeg");
    EXPECT_EQ(zephyn_files::image_media_type("b.gif"), "image/gif");
    EXPECT_EQ(zephyn_files::image_media_type("b.webp"), "image/webp");
    EXPECT_EQ(zephyn_files::image_media_type("b.svg"), std::nullopt);
    // Only the extension of the last component counts, so a dot in a folder's name does not make a
    // picture.
    EXPECT_EQ(zephyn_files::image_media_type("png.d/readme"), std::nullopt);

    test_support::TempHome home;
    fs::path canonical = fs::canonical(home.path());
    EXPECT_EQ(zephyn_files::display_path(canonical), "~");
    EXPECT_EQ(zephyn_files::display_path(canonical / "a/b"), "~/a/b");
    // This path starts with the home's text but is a sibling of it: the "~" may replace whole
    // components only.
    EXPECT_EQ(zephyn_files::display_path(canonical.string() + "-x"), canonical.string() + "-x");
    EXPECT_EQ(zephyn_files::display_path("/srv/x"), "/srv/x");
    // Without HOME there is nothing to shorten against, so the path is shown in full.
    home.set_env("HOME", std::nullopt);
    EXPECT_EQ(zephyn_files::display_path(canonical / "a"), (canonical / "a").string());
    home.set_env("XDG_DATA_HOME", "/data");
    EXPECT_EQ(zephyn_files::home_trash(), fs::path("/data/Trash"));
}

// Every way out of the granted folder, read and written, each refused with its code.
TEST_F(ZephynFilesTest, EscapesAreRefused) {
    write(in("inside.txt"), "inside");
    // A relative link is followed from the folder that holds it. From proj,
    // "../proj-evil/secret.txt" leads to the sibling, while "../proj/inside.txt" goes out by name
    // and comes back in.
    fs::create_symlink(m_evil / "secret.txt", in("abs-out"));
    fs::create_symlink("../proj-evil/secret.txt", in("rel-out"));
    fs::create_directory_symlink(m_evil, in("dir-out"));
    fs::create_symlink(in("inside.txt"), in("abs-in"));
    fs::create_symlink("../proj/inside.txt", in("rel-in"));
    struct Case {
        std::string name;
        std::string path;
        std::string read;   // read_file's answer
        std::string write;  // write_file's answer
    };
    // An absolute path is refused for its form, even when it names a file inside the folder. For
    // links the place they finally lead to decides, so abs-in and rel-in work although one is
    // absolute and the other passes through the parent.
    const std::vector<Case> cases = {
        {"sibling with the root as its prefix", "../proj-evil/secret.txt", "error: unsafe", "error: unsafe"},
        {"parent", "..", "error: unsafe", "error: unsafe"},
        {"absolute outside", (m_evil / "secret.txt").string(), "error: unsafe", "error: unsafe"},
        {"absolute inside", in("inside.txt").string(), "error: unsafe", "error: unsafe"},
        {"NUL byte", std::string("inside.txt\0", 11), "error: unsafe", "error: unsafe"},
        {"1,025 characters", std::string(1025, 'a'), "error: unsafe", "error: unsafe"},
        {"absolute link out", "abs-out", "error: link_out", "error: link_out"},
        {"relative link out", "rel-out", "error: link_out", "error: link_out"},
        {"through a folder link out", "dir-out/secret.txt", "error: link_out", "error: link_out"},
        {"absolute link in", "abs-in", "inside", "{\"written\": \"abs-in\"}"},
        {"relative link in", "rel-in", "inside", "{\"written\": \"rel-in\"}"},
    };
    // All reads come before any write, because abs-in and rel-in share inside.txt and the second
    // loop changes its content.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(read(test.path), test.read);
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, test.path, "changed", false)), test.write);
        // Appending nothing runs the whole append path yet leaves "changed" in place for the check
        // after the loop.
        EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, test.path, "", true)),
                  test.write.starts_with("error") ? test.write : R"({"appended": ")" + test.path + "\"}");
        EXPECT_EQ(read_file(m_evil / "secret.txt"), "secret");
    }
    // Writing through a link inside the grant replaced its target, never the link.
    EXPECT_TRUE(fs::is_symlink(in("abs-in")));
    EXPECT_EQ(read_file(in("inside.txt")), "changed");
    EXPECT_EQ(fs::directory_iterator(m_evil) == fs::directory_iterator(), false);
    // Still the one file from the fixture: no write left a new or temporary file in the sibling
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_evil), fs::directory_iterator()), 1);
}

TEST_F(ZephynFilesTest, GrantErrors) {
    write(in("a.txt"), "a");
    EXPECT_EQ(read("a.txt"), "a");
    auto unknown = zephyn_files::read_file(m_grants, "grt_00000000000000cc", "a.txt", {}, {});
    ASSERT_FALSE(unknown);
    // An unknown id is refused before the path matters, since a.txt does exist in the folder.
    EXPECT_EQ(unknown.error(), Failure(GrantError::unknown_grant));
    // A read-only grant reads but does not write.
    EXPECT_TRUE(zephyn_files::read_file(m_grants, reading_id, "a.txt", {}, {}));
    // The list is built in full before the loop body runs, so all six operations have been tried
    // by the first check. Their paths would be accepted under the writable grant.
    for (const auto& result : {zephyn_files::write_text(m_grants, reading_id, "b.txt", "b", false),
                               zephyn_files::write_text(m_grants, reading_id, "a.txt", "b", true),
                               zephyn_files::create_dir(m_grants, reading_id, "d"),
                               zephyn_files::copy_path(m_grants, reading_id, "a.txt", "c.txt", {}),
                               zephyn_files::move_path(m_grants, reading_id, "a.txt", "c.txt"),
                               zephyn_files::delete_path(m_grants, reading_id, "a.txt", true, m_trash)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Failure(GrantError::read_only));
    }
    EXPECT_FALSE(fs::exists(in("b.txt")));
    EXPECT_EQ(read_file(in("a.txt")), "a");

    // The folder moved away and a link put in its place: the grant no longer reaches it.
    fs::rename(m_root, m_base / "moved");
    fs::create_directory_symlink(m_evil, m_root);
    // The grant keeps the folder's path, and that path now leads elsewhere. The file exists behind
    // the link, but the answer is outside and not link_out, as the folder itself is what changed.
    EXPECT_EQ(read("secret.txt"), "error: outside");
    // Removes the link and not the folder behind it, so the grant's path now names nothing.
    fs::remove(m_root);
    EXPECT_EQ(read("a.txt"), "error: not_found");
}

TEST_F(ZephynFilesTest, HardLinkOutOfTheGrant) {
    // Both names belong to one inode, so following the path inside the grant never shows that the
    // content is shared with the sibling folder. Some file systems cannot make hard links, hence
    // the skip.
    if (::link((m_evil / "secret.txt").c_str(), in("hard").c_str()) != 0) GTEST_SKIP() << "no hard links here";
    // Its content lies in the granted folder too, so reading it is allowed.
    EXPECT_EQ(read("hard"), "secret");
    // Appending would change the file outside as well.
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "hard", "more", true)), "error: link_out");
    // A whole write replaces only the name inside the grant.
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "hard", "new", false)), "{\"written\": \"hard\"}");
    // The name inside now belongs to a file of its own, which is why the one outside keeps its old
    // content.
    EXPECT_EQ(read_file(in("hard")), "new");
    EXPECT_EQ(read_file(m_evil / "secret.txt"), "secret");
}

// Places resolved first and used afterwards, with the file system changed in between.
TEST_F(ZephynFilesTest, LinkSwappedInBetweenCheckAndUse) {
    fs::create_directories(in("sub"));
    // The slot holds an open descriptor of the folder "sub", not just its path. Everything below
    // depends on that.
    auto slot = zephyn_files::resolve_for_create(m_grants, writable_id, "sub/a.txt");
    ASSERT_TRUE(slot);
    fs::rename(in("sub"), in("sub-moved"));
    fs::create_directory_symlink(m_evil, in("sub"));
    // The path "sub/a.txt" now leads to the sibling folder, but the descriptor still means the
    // renamed folder, so the text lands in sub-moved.
    ASSERT_TRUE(zephyn_files::write_at(*slot, "text", false));
    EXPECT_EQ(read_file(in("sub-moved/a.txt")), "text");
    EXPECT_FALSE(fs::exists(m_evil / "a.txt"));

    // A link planted at the name after the check: an append fails, a whole write replaces the link itself.
    auto target = zephyn_files::resolve_for_create(m_grants, writable_id, "log.txt");
    ASSERT_TRUE(target);
    fs::create_symlink(m_evil / "secret.txt", in("log.txt"));
    auto appended = zephyn_files::write_at(*target, "more", true);
    ASSERT_FALSE(appended);
    // ELOOP is what open reports when it is told not to follow links and finds one at the name.
    EXPECT_EQ(zephyn_files::failure_text(appended.error()), zephyn_files::os_error(ELOOP));
    // The same slot serves again after the failed append. A whole write puts a finished file over
    // the name, so the planted link goes and its target stays as it was.
    ASSERT_TRUE(zephyn_files::write_at(*target, "whole", false));
    EXPECT_FALSE(fs::is_symlink(in("log.txt")));
    EXPECT_EQ(read_file(in("log.txt")), "whole");
    EXPECT_EQ(read_file(m_evil / "secret.txt"), "secret");

    // A folder swapped for a link while a copy walks: the link is not followed.
    fs::create_directories(in("tree/inner"));
    write(in("tree/inner/x.txt"), "x");
    bool swapped = false;
    // Passed as the copy's callback, so it runs in the middle of the walk. Returning true lets the
    // copy go on, and the flag keeps a later call from renaming a second time.
    auto swap = [&] {
        if (!swapped) {
            fs::rename(in("tree/inner"), in("inner-away"));
            fs::create_directory_symlink(m_evil, in("tree/inner"));
            swapped = true;
        }
        return true;
    };
    // The copy still reports success: the swapped folder is left out and does not count as a
    // failure.
    EXPECT_EQ(text(zephyn_files::copy_path(m_grants, writable_id, "tree", "copy", swap)),
              R"({"copied": {"from": "tree", "to": "copy"}})");
    EXPECT_TRUE(fs::is_directory(in("copy")));
    EXPECT_FALSE(fs::exists(in("copy/inner")));
}

TEST_F(ZephynFilesTest, OnlyRegularFilesAreRead) {
    // Opening a pipe for reading can block until a writer comes, and none does here. The .png name
    // sends a pipe down the picture branch as well.
    ASSERT_EQ(::mkfifo(in("pipe.txt").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(in("pipe.png").c_str(), 0600), 0);
    write(in("note.txt"), "pipe dream");
    EXPECT_EQ(read("pipe.txt"), "error: unreadable");
    EXPECT_EQ(read("pipe.png"), "error: unreadable");
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "pipe.txt", "x", true)),
              "error: " + zephyn_files::os_error(EINVAL));
    EXPECT_EQ(text(zephyn_files::search(m_grants, writable_id, "pipe", std::nullopt, {})),
              R"({"matches": [{"path": "note.txt", "line": 1, "text": "pipe dream"}, )"
              R"({"path": "pipe.png", "line": 0, "text": ""}, {"path": "pipe.txt", "line": 0, "text": ""}], )"
              R"("truncated": false})");
    EXPECT_EQ(text(zephyn_files::copy_path(m_grants, writable_id, ".", "x", {})), "error: the_folder");
}

TEST_F(ZephynFilesTest, ReadSizesAndLines) {
    write(in("lines.txt"), "one\r\ntwo\nthree\n");
    struct Case {
        std::string name;
        std::optional<int64_t> offset;
        std::optional<int64_t> limit;
        std::string expected;
    };
    // Without offset and limit the text comes back byte for byte. With either, it is cut into
    // lines counted from 0, joined by "\n" without the "\r" and without a final line end: offset 1
    // with limit 1 gives "two". A negative offset counts as 0, and one past the end gives an empty
    // text, not an error.
    const std::vector<Case> cases = {
        {"whole", std::nullopt, std::nullopt, "one\r\ntwo\nthree\n"},
        {"offset 2 limit 0", 2, 0, "three"},
        {"limit 1", std::nullopt, 1, "one"},
        {"offset 1 limit 1", 1, 1, "two"},
        {"negative offset", -5, std::nullopt, "one\ntwo\nthree"},
        {"offset past the end", 10, std::nullopt, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(read("lines.txt", test.offset, test.limit), test.expected);
    }
    EXPECT_EQ(read("."), "error: is_dir");
    EXPECT_EQ(read("missing.txt"), "error: not_found");
    // These two bytes can never begin valid UTF-8 text.
    write(in("bin.dat"), std::string("\xff\xfe", 2));
    EXPECT_EQ(read("bin.dat"), "error: not_utf8: формат не читается как текст (PDF, Word, Excel и другие — пока нет)");

    write(in("exact.txt"), std::string(zephyn_files::max_text_bytes, 'a'));
    // The limit itself is still read; one byte more is refused.
    EXPECT_EQ(read("exact.txt").size(), zephyn_files::max_text_bytes);
    write(in("over.txt"), std::string(zephyn_files::max_text_bytes + 1, 'a'));
    EXPECT_EQ(read("over.txt"), "error: too_large");
    fs::resize_file(in("over.txt"), 20 * 1024 * 1024);
    EXPECT_EQ(read("over.txt"), "error: too_large");

    write(in("pic.png"), std::string(zephyn_files::max_picture_bytes, 'p'));
    // Called directly, because the read helper drops all but the first item and a picture has two:
    // a caption and the image. The caption's 9437184 bytes are 9 * 1024 * 1024, the picture limit.
    auto picture = zephyn_files::read_file(m_grants, writable_id, "pic.png", {}, {});
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->size(), 2u);
    EXPECT_EQ(std::get<std::string>((*picture)[0]), "pic.png: image/png, 9437184 байт");
    EXPECT_EQ(std::get<zephyn_files::Image>((*picture)[1]).media_type, "image/png");
    EXPECT_EQ(std::get<zephyn_files::Image>((*picture)[1]).data.size(), zephyn_files::max_picture_bytes);
    // Pictures have their own limit, again inclusive, and a single byte more is too large.
    fs::resize_file(in("pic.png"), zephyn_files::max_picture_bytes + 1);
    EXPECT_EQ(read("pic.png"), "error: too_large");
}

TEST_F(ZephynFilesTest, ListDirStatAndTree) {
    write(in("b.txt"), "bbb");
    write(in("a/x.txt"), "x");
    write(in("a/deep/y.txt"), "y");
    fs::create_symlink(m_evil, in("c-link"));
    // Names that the tree leaves out. Each gets a file inside, so walking into any of them would
    // add lines to the expected lists below.
    for (std::string_view skipped : {".git", "node_modules", "target", ".venv", "__pycache__", ".DS_Store", ".Trash"}) {
        write(in("a") / skipped / "z.txt", "z");
    }
    // One level, sorted by name. A link is listed as a link and not as the folder it points to;
    // folders and links have size 0.
    EXPECT_EQ(text(zephyn_files::list_dir(m_grants, writable_id, ".")),
              R"({"entries": [{"name": "a", "kind": "dir", "size": 0}, {"name": "b.txt", "kind": "file", "size": 3}, )"
              R"({"name": "c-link", "kind": "link", "size": 0}]})");
    EXPECT_EQ(text(zephyn_files::list_dir(m_grants, writable_id, "b.txt")), "error: not_dir");
    auto stat = zephyn_files::stat_path(m_grants, writable_id, "b.txt");
    ASSERT_TRUE(stat);
    // The modification time differs from run to run, so only the text before it is compared, and
    // the next check rules out 0.
    EXPECT_TRUE(stat->starts_with(R"({"path": "b.txt", "kind": "file", "size": 3, "modified_ms": )")) << *stat;
    EXPECT_FALSE(stat->ends_with(R"("modified_ms": 0})"));

    struct Case {
        std::string name;
        int64_t depth;
        int64_t entries;
        std::string expected;
    };
    // A folder is followed at once by its content, and the link does not appear at all. Depth
    // counts levels: at 2, "a/deep/" is listed but its y.txt is not. Depths below 1 count as 1, as
    // does a limit of 0, and truncated says that entries were left out.
    const std::vector<Case> cases = {
        {"whole", 6, 2000, R"({"entries": ["a/", "a/deep/", "a/deep/y.txt", "a/x.txt", "b.txt"], "truncated": false})"},
        {"depth 0 walks one level", 0, 2000, R"({"entries": ["a/", "b.txt"], "truncated": false})"},
        {"negative depth", -3, 2000, R"({"entries": ["a/", "b.txt"], "truncated": false})"},
        {"two levels", 2, 2000, R"({"entries": ["a/", "a/deep/", "a/x.txt", "b.txt"], "truncated": false})"},
        {"limit 2", 6, 2, R"({"entries": ["a/", "a/deep/"], "truncated": true})"},
        {"limit 0 is 1", 6, 0, R"({"entries": ["a/"], "truncated": true})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(text(zephyn_files::list_entries(m_grants, writable_id, ".", test.depth, test.entries, {})),
                  test.expected);
    }
    // A callback that returns false ends the walk with an error, not with a partial list.
    EXPECT_EQ(text(zephyn_files::list_entries(m_grants, writable_id, ".", 6, 2000, [] { return false; })),
              "error: stopped");
}

TEST_F(ZephynFilesTest, ListDirKeepsAtMost5000Sorted) {
    // The zero-padded numbers make the order of the texts the same as the order of the numbers.
    for (int at = 0; at < 6000; ++at) {
        files::Fd(::open(in(fmt::format("f{:05}", at)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    auto listed = zephyn_files::list_dir(m_grants, writable_id, ".");
    ASSERT_TRUE(listed);
    size_t count = 0;
    std::string last;
    for (size_t at = listed->find("\"name\": \""); at != std::string::npos; at = listed->find("\"name\": \"", at + 1)) {
        // The searched mark is 9 characters long, and each name, such as f00042, has 6.
        std::string name = listed->substr(at + 9, 6);
        // Strictly smaller, so this also rules out a name listed twice. The empty start value
        // sorts before every name.
        EXPECT_LT(last, name);
        last = name;
        ++count;
    }
    EXPECT_EQ(count, 5000u);
}

TEST_F(ZephynFilesTest, Search) {
    // The query matches this file's name and two of its lines, whatever the case, and Cyrillic
    // letters are no exception. Reported lines lose the spaces around them.
    write(in("Notes/Привет.md"), "  первая строка ПРИВЕТ мир  \nничего\nпривет снова\n");
    write(in("other.txt"), "nothing here");
    // The content holds the word too, but only the name is reported: pictures are not searched
    // inside.
    write(in("photo-привет.png"), "привет");
    // The word pushes the file over the size limit for searching, so the file is passed over and
    // is absent from the result.
    write(in("big.txt"), std::string(zephyn_files::max_search_file_bytes, 'a') + "привет");
    // The reported line is cut at 200 characters, not bytes: the 6 letters of the word and 194 of
    // the 300 x's.
    write(in("long.txt"), "привет" + std::string(300, 'x'));
    EXPECT_EQ(text(zephyn_files::search(m_grants, writable_id, "ПрИвЕт", std::nullopt, {})),
              R"({"matches": [{"path": "Notes/Привет.md", "line": 0, "text": ""}, )"
              R"({"path": "Notes/Привет.md", "line": 1, "text": "первая строка ПРИВЕТ мир"}, )"
              R"({"path": "Notes/Привет.md", "line": 3, "text": "привет снова"}, )"
              R"({"path": "long.txt", "line": 1, "text": "привет)" +
                  std::string(194, 'x') +
                  R"("}, {"path": "photo-привет.png", "line": 0, "text": ""}], )"
                  R"("truncated": false})");
    EXPECT_EQ(text(zephyn_files::search(m_grants, writable_id, "", std::nullopt, {})), "error: empty_query");
    for (int at = 0; at < 600; ++at) write(in(fmt::format("many/m{:03}.txt", at)), "hit");
    struct Case {
        std::optional<int64_t> max;
        size_t count;
    };
    // A maximum of 0 counts as 1, none given means 50, and 1,000 is lowered to 500. The 600 files
    // with a hit exceed each of these, so truncated is true in all four cases.
    for (const Case& test : std::vector<Case>{{0, 1}, {std::nullopt, 50}, {1000, 500}, {3, 3}}) {
        SCOPED_TRACE(test.count);
        auto found = zephyn_files::search(m_grants, writable_id, "hit", test.max, {});
        ASSERT_TRUE(found);
        size_t count = 0;
        for (size_t at = found->find("\"line\""); at != std::string::npos; at = found->find("\"line\"", at + 1))
            ++count;
        EXPECT_EQ(count, test.count);
        EXPECT_TRUE(found->ends_with("\"truncated\": true}"));
    }
    // Like the tree walk, a stopped search gives up what it has found so far.
    EXPECT_EQ(text(zephyn_files::search(m_grants, writable_id, "hit", std::nullopt, [] { return false; })),
              "error: stopped");
}

TEST_F(ZephynFilesTest, CreateWriteAndAppend) {
    // Missing parents are created along the way, here a and a/b.
    EXPECT_EQ(text(zephyn_files::create_dir(m_grants, writable_id, "a/b/c")), R"({"created": "a/b/c"})");
    EXPECT_TRUE(fs::is_directory(in("a/b/c")));
    write(in("file"), "f");
    // A file where a folder is needed stops the creation.
    EXPECT_EQ(text(zephyn_files::create_dir(m_grants, writable_id, "file/x")), "error: not_dir");

    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "new/dir/n.txt", "n", false)),
              R"({"written": "new/dir/n.txt"})");
    EXPECT_EQ(read_file(in("new/dir/n.txt")), "n");
    write(in("kept.sh"), "old");
    // An unusual mode, so that the check below can tell a kept mode from a default one.
    fs::permissions(in("kept.sh"), fs::perms(0750));
    struct stat before {};
    ASSERT_EQ(::stat(in("kept.sh").c_str(), &before), 0);
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "kept.sh", "new", false)),
              R"({"written": "kept.sh"})");
    EXPECT_EQ(read_file(in("kept.sh")), "new");
    EXPECT_EQ(static_cast<int>(fs::status(in("kept.sh")).permissions()), 0750);
    struct stat after {};
    ::stat(in("kept.sh").c_str(), &after);
    // The old file still held its inode while the new one was being written, so the number could
    // not have been given out again.
    EXPECT_NE(after.st_ino, before.st_ino);  // replaced by one rename, not rewritten in place
    // The new content is prepared in a file beside the target, and none may stay behind after the
    // rename.
    for (const auto& entry : fs::directory_iterator(m_root)) {
        EXPECT_FALSE(entry.path().string().ends_with(".zephyn-tmp"));
    }
    // Appending creates the file when there is none; the second append then adds to its end.
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "log.txt", "a\n", true)),
              R"({"appended": "log.txt"})");
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "log.txt", "b\n", true)),
              R"({"appended": "log.txt"})");
    EXPECT_EQ(read_file(in("log.txt")), "a\nb\n");
    // The granted folder and a folder inside it are refused alike, for whole writes and for
    // appends.
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, ".", "x", false)), "error: is_dir");
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "a", "x", true)), "error: is_dir");
    EXPECT_EQ(text(zephyn_files::write_text(m_grants, writable_id, "file/x.txt", "x", false)), "error: not_dir");
}

TEST_F(ZephynFilesTest, CopyAndMove) {
    write(in("a/one.txt"), "1");
    fs::create_directories(in("b"));
    struct Case {
        std::string name;
        bool move;
        std::string from;
        std::string to;
        std::string expected;
    };
    // The cases run in order on one tree, each building on those before it. The first copy finds b
    // in place and goes into it as b/a, so the same copy again meets b/a and is refused. Moving
    // two.txt creates b/c, the later move of a becomes b/c/a, and b/a then cannot move into b/c
    // because that name is taken.
    const std::vector<Case> cases = {
        {"copy into an existing folder", false, "a", "b", R"({"copied": {"from": "a", "to": "b/a"}})"},
        {"copy onto an existing destination", false, "a", "b", "error: exists"},
        {"copy into itself", false, "a", "a/sub", "error: into_itself"},
        {"copy into itself, parents missing", false, "a", "a/x/y/z", "error: into_itself"},
        {"copy of the root", false, ".", "c", "error: the_folder"},
        {"copy a file to a new name", false, "a/one.txt", "two.txt",
         R"({"copied": {"from": "a/one.txt", "to": "two.txt"}})"},
        {"move with missing parents", true, "two.txt", "b/c/d", R"({"moved": {"from": "two.txt", "to": "b/c/d"}})"},
        {"move into itself", true, "b", "b/c/e", "error: into_itself"},
        {"move onto the folder itself", true, "b", "b", "error: into_itself"},
        {"move into an existing folder", true, "a", "b/c", R"({"moved": {"from": "a", "to": "b/c/a"}})"},
        {"move onto an existing destination", true, "b/a", "b/c", "error: exists"},
        {"move of the root", true, ".", "x", "error: the_folder"},
        {"move of nothing", true, "none", "x", "error: not_found"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The copy gets an empty callback, which means that it runs through without being stopped.
        auto result = test.move ? zephyn_files::move_path(m_grants, writable_id, test.from, test.to)
                                : zephyn_files::copy_path(m_grants, writable_id, test.from, test.to, {});
        EXPECT_EQ(text(result), test.expected);
    }
    // What the steps must leave: the first copy, the file that was two.txt, and the moved folder.
    EXPECT_EQ(read_file(in("b/a/one.txt")), "1");
    EXPECT_EQ(read_file(in("b/c/d")), "1");
    EXPECT_EQ(read_file(in("b/c/a/one.txt")), "1");
    EXPECT_FALSE(fs::exists(in("a")));
    EXPECT_FALSE(fs::exists(in("a/sub")));
    // A link is moved itself, never its target.
    fs::create_symlink(m_evil / "secret.txt", in("out-link"));
    // Reading or writing through such a link is refused as link_out, but a move handles the link
    // as an entry of its own.
    EXPECT_EQ(text(zephyn_files::move_path(m_grants, writable_id, "out-link", "moved-link")),
              R"({"moved": {"from": "out-link", "to": "moved-link"}})");
    EXPECT_TRUE(fs::is_symlink(in("moved-link")));
    EXPECT_EQ(read_file(m_evil / "secret.txt"), "secret");
}

TEST_F(ZephynFilesTest, DeleteToTheTrashAndPermanently) {
    write(in("x.txt"), "x");
    // Entries of the trash without their records (left by another program, or arriving during the delete)
    // are never replaced, and a record without its entry keeps its name too.
    write(m_trash / "files/x.txt", "older");
    // The plain name and the number 2 are taken by entries, and 3 is taken by a record alone, so
    // the deleted file must become "x.txt 4".
    write(m_trash / "files/x.txt 2", "old");
    write(m_trash / "info/x.txt 3.trashinfo", "a record of something else");
    EXPECT_EQ(text(zephyn_files::delete_path(m_grants, writable_id, "x.txt", false, m_trash)),
              R"({"deleted": "x.txt", "to_trash": true})");
    EXPECT_FALSE(fs::exists(in("x.txt")));
    // "x.txt 3" has a record already: its name is not taken over.
    EXPECT_EQ(read_file(m_trash / "files/x.txt 4"), "x");
    std::string record = read_file(m_trash / "info/x.txt 4.trashinfo");
    // The record keeps the full original path. The deletion time varies, so the comparison ends
    // before it.
    EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + in("x.txt").string() + "\nDeletionDate=")) << record;
    EXPECT_EQ(read_file(m_trash / "files/x.txt"), "older");
    EXPECT_EQ(read_file(m_trash / "files/x.txt 2"), "old");

    write(in("with space %.txt"), "s");
    EXPECT_TRUE(zephyn_files::delete_path(m_grants, writable_id, "with space %.txt", false, m_trash));
    // Spaces and percent signs are percent-encoded in the record's Path, but the record's own file
    // name keeps them as they are.
    EXPECT_NE(read_file(m_trash / "info/with space %.txt.trashinfo")
                  .find("Path=" + m_root.string() + "/with%20space%20%25.txt\n"),
              std::string::npos);

    write(in("full/f.txt"), "f");
    // A permanent delete does not empty a folder. Once its only file has been deleted, the same
    // call succeeds.
    EXPECT_EQ(text(zephyn_files::delete_path(m_grants, writable_id, "full", true, m_trash)), "error: not_empty");
    EXPECT_EQ(text(zephyn_files::delete_path(m_grants, writable_id, "full/f.txt", true, m_trash)),
              R"({"deleted": "full/f.txt", "to_trash": false})");
    EXPECT_TRUE(zephyn_files::delete_path(m_grants, writable_id, "full", true, m_trash));
    EXPECT_FALSE(fs::exists(in("full")));
    fs::create_symlink(m_evil / "secret.txt", in("link"));
    // Deletes the link itself, so its target in the sibling folder stays.
    EXPECT_TRUE(zephyn_files::delete_path(m_grants, writable_id, "link", true, m_trash));
    EXPECT_EQ(read_file(m_evil / "secret.txt"), "secret");
    // The granted folder itself can never be deleted, moved or copied through its grant.
    EXPECT_EQ(text(zephyn_files::delete_path(m_grants, writable_id, ".", true, m_trash)), "error: the_folder");
    EXPECT_EQ(text(zephyn_files::delete_path(m_grants, writable_id, "gone", false, m_trash)), "error: not_found");
}

}  // namespace

// Paths built at random from names that lead in, out, around and in circles: whatever resolves, resolves
// inside the grant.
TEST_F(ZephynFilesTest, NoResolutionEverLeavesTheGrant) {
    fs::create_directories(in("sub/deeper"));
    write(in("sub/file.txt"), "f");
    fs::create_directory_symlink(m_evil, in("abs-out"));
    // Followed from sub, where the link lies: two levels up is the base, and from there into the
    // sibling folder.
    fs::create_directory_symlink("../../proj-evil", in("sub/rel-out"));
    fs::create_directory_symlink(in("sub"), in("abs-in"));
    fs::create_directory_symlink("..", in("sub/up"));
    // A link to itself, which no resolution can ever finish.
    fs::create_symlink("loop", in("loop"));
    fs::create_symlink("/", in("slash"));
    const std::vector<std::string> parts = {"..", ".",    "sub",    "deeper", "file.txt", "abs-out", "rel-out",
                                            "up", "loop", "abs-in", "slash",  "",         "etc",     "proj-evil"};
    // A fixed start value gives the same 3,000 paths in each run, so a failing path shown by the
    // trace comes up again.
    uint64_t state = 42;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so only the upper 31 are
        // used.
        return static_cast<size_t>(state >> 33);
    };
    for (int round = 0; round < 3000; ++round) {
        // About one path in eight is absolute. The rest have one to five parts, and the empty part
        // produces double or trailing slashes.
        std::string path = next() % 8 == 0 ? "/" : "";
        const size_t count = 1 + next() % 5;
        for (size_t at = 0; at < count; ++at) path += (at > 0 ? "/" : "") + parts[next() % parts.size()];
        SCOPED_TRACE(path);
        // A refusal is a fine outcome for any path; only what does resolve is checked.
        if (auto entry = zephyn_files::resolve_existing(m_grants, writable_id, path, false)) {
            // The added slash matters: "proj-evil" begins with "proj" and would pass a bare prefix
            // comparison.
            EXPECT_TRUE(entry->path == m_root || entry->path.string().starts_with(m_root.string() + "/"));
        }
        if (auto slot = zephyn_files::resolve_for_create(m_grants, writable_id, path)) {
            EXPECT_TRUE(slot->path == m_root || slot->path.string().starts_with(m_root.string() + "/"));
            // Asks the kernel which folder the descriptor really stands for, instead of relying on
            // the path that the slot reports.
            auto folder = fs::read_symlink(fmt::format("/proc/self/fd/{}", slot->dir.get()));
            EXPECT_TRUE(folder == m_root || folder.string().starts_with(m_root.string() + "/"));
        }
        // Here the folder that holds the entry is checked, and not where the entry itself may
        // lead.
        if (auto slot = zephyn_files::resolve_entry(m_grants, writable_id, path)) {
            auto folder = fs::read_symlink(fmt::format("/proc/self/fd/{}", slot->dir.get()));
            EXPECT_TRUE(folder == m_root || folder.string().starts_with(m_root.string() + "/"));
        }
    }
}
