/*
 * Checks file reading, appending, folder opening and tree removal against real files, pipes, links
 * and /proc entries made in a temporary home. Most tests run a table of cases through one call and
 * compare either the result or the start of the error text, so the wording of those errors is part
 * of what is fixed here. Where links or other names lead elsewhere, a test also looks at the far
 * end afterwards, since a call can report the right error and still have changed something there.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/hostile_files.hpp"
#include "support/owner_permissions.hpp"
#include "support/read_fault.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using files::FinalLink;

// Whether a file longer than the cap is an error (whole) or is cut at the cap (prefix).
enum class Mode { whole, prefix };

// One read and its expected outcome: `text` decides between success and failure, and `error` is
// compared only when `text` is absent.
struct Case {
    const char* name;
    fs::path path;
    Mode mode;
    uint64_t max_bytes;
    FinalLink link;
    std::optional<std::string> text;  // the bytes read; absent when an error is expected
    bool text_is_prefix = false;      // the bytes only start with `text` (files of /proc)
    std::string error = {};           // the error's start
};

// Both readers take the same arguments and return the same type, so one table can cover them.
std::expected<std::string, std::string> read(const Case& c) {
    return c.mode == Mode::whole ? files::read_regular(c.path, c.max_bytes, c.link)
                                 : files::read_regular_prefix(c.path, c.max_bytes, c.link);
}

TEST(Files, ReadsOnlyRegularFilesWholeOrUpToTheCap) {
    test_support::TempHome home;
    const fs::path file = home.write("file", "hello");
    const fs::path empty = home.write("empty", "");
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((home.path() / "pipe").c_str(), 0600), 0);
    fs::create_directories(home.path() / "folder");
    fs::create_symlink(file, home.path() / "link");
    home.write("folder/inner", "inside");
    // A link to a folder, used as a middle part of a path: refusing links concerns only the last
    // name, so folder-link/inner is still read.
    fs::create_directory_symlink(home.path() / "folder", home.path() / "folder-link");
    fs::create_symlink(home.path() / "pipe", home.path() / "link-to-pipe");

    // The cap is inclusive: the 5 bytes of "hello" pass with a cap of 5 and fail with 4 when read
    // whole, while a prefix of 4 gives "hell". Files of /proc report size 0 although they have
    // content, so the cap has to hold on the bytes read and not only on the reported size.
    const Case cases[] = {
        {"a regular file", file, Mode::whole, 100, FinalLink::follow, "hello"},
        {"exactly the cap", file, Mode::whole, 5, FinalLink::follow, "hello"},
        {"over the cap", file, Mode::whole, 4, FinalLink::follow, std::nullopt, false, "larger than 4 bytes"},
        {"an empty file", empty, Mode::whole, 100, FinalLink::follow, ""},
        {"an empty file and a cap of nothing", empty, Mode::whole, 0, FinalLink::follow, ""},
        {"the start of a longer file", file, Mode::prefix, 4, FinalLink::follow, "hell"},
        {"all of a shorter file", file, Mode::prefix, 100, FinalLink::follow, "hello"},
        {"a pipe, never waited on", home.path() / "pipe", Mode::whole, 100, FinalLink::follow, std::nullopt, false,
         "not a regular file"},
        {"a pipe behind a link", home.path() / "link-to-pipe", Mode::prefix, 100, FinalLink::follow, std::nullopt,
         false, "not a regular file"},
        {"a folder", home.path() / "folder", Mode::whole, 100, FinalLink::follow, std::nullopt, false,
         "not a regular file"},
        {"a followed link", home.path() / "link", Mode::whole, 100, FinalLink::follow, "hello"},
        {"a refused link", home.path() / "link", Mode::whole, 100, FinalLink::refuse, std::nullopt, false, "open: "},
        {"a link in a folder above, links refused", home.path() / "folder-link/inner", Mode::whole, 100,
         FinalLink::refuse, "inside"},
        {"a regular file, links refused", file, Mode::whole, 100, FinalLink::refuse, "hello"},
        {"a missing file", home.path() / "missing", Mode::whole, 100, FinalLink::follow, std::nullopt, false,
         "open: No such file or directory"},
        // Offset 0 of a process's memory is never mapped: the first read fails.
        {"a read that fails", "/proc/self/mem", Mode::whole, 100, FinalLink::follow, std::nullopt, false, "read: "},
        {"a file that reports no size", "/proc/self/status", Mode::whole, 1'000'000, FinalLink::follow, "Name:", true},
        {"a file that reports no size, over the cap", "/proc/self/status", Mode::whole, 10, FinalLink::follow,
         std::nullopt, false, "larger than 10 bytes"},
        {"the start of a file that reports no size", "/proc/self/status", Mode::prefix, 5, FinalLink::follow, "Name:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read(c);
        if (!c.text) {
            // The streamed text is evaluated only when the assertion fails, so `*got` is touched
            // only when there is a value. A failed ASSERT ends the whole test, so the later cases
            // do not run.
            ASSERT_FALSE(got) << *got;
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        } else if (c.text_is_prefix) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_TRUE(got->starts_with(*c.text)) << *got;
            // More than the 5 bytes of "Name:" must come back, which shows that reading went on
            // past the expected start.
            EXPECT_GT(got->size(), c.text->size());
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.text);
        }
    }
}

// Reads of the 10,000-byte file fail from byte 4,096 on. A cap of 20,000 and a prefix of 8,000
// both need bytes beyond that point and must report the error; a prefix of 3,000 is complete
// before it and must succeed.
TEST(Files, AReadThatFailsPartWayIsAnErrorNeverAShorterFile) {
    test_support::TempHome home;
    const fs::path file = home.write("file", std::string(10'000, 'x'));
    const struct {
        const char* name;
        Mode mode;
        uint64_t max_bytes;
        bool fails;
    } cases[] = {
        {"the whole file", Mode::whole, 20'000, true},
        {"a start that reaches the failure", Mode::prefix, 8'000, true},
        {"a start that ends before the failure", Mode::prefix, 3'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a success holding an empty string, which matches none of the cases, so a call
        // that never ran cannot pass.
        std::expected<std::string, std::string> got;
        auto ran = test_support::run_with_failing_reads(file, 4'096, [&] {
            got = read({c.name, file, c.mode, c.max_bytes, FinalLink::follow, std::nullopt});
        });
        // Looked at before the result, which means nothing when no fault could be injected; the
        // skip ends the test for all cases.
        if (ran == test_support::ReadFault::unavailable)
            GTEST_SKIP() << "the kernel gives no seccomp notifications here";
        if (c.fails) {
            ASSERT_FALSE(got) << got->size() << " bytes";
            EXPECT_EQ(got.error(), "read: Input/output error");
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, std::string(3'000, 'x'));
        }
    }
}

TEST(Files, OpensWithoutBlockingAndClosedOnExec) {
    test_support::TempHome home;
    auto file = files::open_regular(home.write("file", "x"));
    ASSERT_TRUE(file) << file.error();
    // Close-on-exec is a flag of the descriptor (F_GETFD); the access mode and O_NONBLOCK below
    // belong to the open file and come from F_GETFL.
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
    const int flags = ::fcntl(file->get(), F_GETFL);
    // O_RDONLY is 0 on Linux, so it cannot be tested as a bit: the access mode is masked out and
    // compared.
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(flags & O_NONBLOCK, 0);
}

// What someone put at a file's name: only a regular file is read (a large one refused by its size, never
// read), only a regular file of its own, never a link, is appended to, and nothing waits on a pipe or a
// device or writes outside.
TEST(Files, OnlyARegularFileIsReadOrAppendedTo) {
    using test_support::Hostile;
    test_support::Outside outside;
    test_support::TempHome home;
    const std::string refused = "not a regular file";
    // The two read columns differ only where a link is involved: followed, the outside link gives
    // the text behind it; refused, the open itself fails. The sparse file is too large to read
    // under the 4096-byte cap but is still an ordinary file, so appending to it is allowed.
    const struct {
        Hostile kind;
        std::string read;      // the error's start, or "=" and the text read
        std::string refused;   // the same, links refused
        bool appended;
    } cases[] = {
        {Hostile::fifo, refused, refused, false},
        {Hostile::dev_zero, refused, "open: ", false},
        {Hostile::dev_urandom, refused, "open: ", false},
        {Hostile::folder, refused, refused, false},
        {Hostile::sparse_gib, "larger than 4096 bytes", "larger than 4096 bytes", true},
        {Hostile::dangling_link, "open: No such file", "open: ", false},
        {Hostile::outside_link, "=outside outside_link\n", "open: ", false},
    };
    for (const auto& c : cases) {
        const std::string name(test_support::hostile_name(c.kind));
        SCOPED_TRACE(name);
        const fs::path path = home.path() / name / "file";
        outside.put(c.kind, path, name);
        // The same path is read twice, once for each way of treating a link at its last name.
        for (auto [link, expected] : {std::pair{FinalLink::follow, c.read}, std::pair{FinalLink::refuse, c.refused}}) {
            using Read = std::expected<std::string, std::string>;
            // Two layers come back: the outer one is empty when the call did not end in time, the
            // inner one is the call's own result. Hence `*read` for the result and `**read` for
            // the text.
            auto read = test_support::within_limit<Read>([&] { return files::read_regular(path, 4096, link); }, {path});
            ASSERT_TRUE(read) << "the read did not end";
            // The leading "=" marks a success and is cut off before comparing: "=outside
            // outside_link" expects the text from "outside" on.
            if (expected.starts_with("=")) {
                ASSERT_TRUE(*read) << read->error();
                EXPECT_EQ(**read, expected.substr(1));
            } else {
                ASSERT_FALSE(*read);
                EXPECT_TRUE(read->error().starts_with(expected)) << read->error();
            }
        }
        using Opened = std::expected<files::Fd, std::string>;
        auto opened = test_support::within_limit<Opened>([&] { return files::open_append(path, 0600); }, {path});
        ASSERT_TRUE(opened) << "the open did not end";
        // The error is streamed only if there is one, since a failure here may also be an open
        // that wrongly succeeded.
        EXPECT_EQ(opened->has_value(), c.appended) << (*opened ? "" : opened->error());
        if (c.appended) {
            EXPECT_EQ(::write((*opened)->get(), "x", 1), 1);
            // The flag is checked as well as the write: on an empty file a write without O_APPEND
            // would land in the same place.
            EXPECT_NE(::fcntl((*opened)->get(), F_GETFL) & O_APPEND, 0);
        }
    }
    // Asked once after every kind has been read and opened for appending, so it covers all of
    // those calls together.
    EXPECT_EQ(outside.changes(), "");

    // A pipe with a reader takes a writer at once: it is still refused.
    const fs::path pipe = home.path() / "read-pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reader must be open first. Without one, a non-blocking open for writing fails by itself
    // with ENXIO, and the refusal would not show that the file's type was checked.
    files::Fd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto opened = files::open_append(pipe, 0600);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), refused);

    // A file with a second name (a hard link) is another file too, whose lines would land in it: refused.
    const fs::path other = home.path() / "other";
    std::ofstream(other) << "theirs";
    fs::create_hard_link(other, home.path() / "linked");
    auto linked = files::open_append(home.path() / "linked", 0600);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "not a file of its own");
    // The refused open must not have truncated the file either, which the error alone would not
    // show.
    EXPECT_EQ(test_support::read_file(other), "theirs");

    // A missing file is made, with the mode asked for, and appended to.
    const fs::path log = home.path() / "log";
    // The first round creates the file and the second opens an existing one; the descriptor closes
    // in between. Both lines are 4 bytes long, newline included.
    for (const char* line : {"one\n", "two\n"}) {
        auto file = files::open_append(log, 0600);
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(::write(file->get(), line, 4), 4);
    }
    EXPECT_EQ(test_support::read_file(log), "one\ntwo\n");
    struct stat status {};
    ASSERT_EQ(::stat(log.c_str(), &status), 0);
    // The mask leaves only the permission bits, without the file type that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Folders below an open folder are opened one at a time and never through a link: a link or a file where a
// folder should be is refused by its name, and a missing one is made only when asked.
TEST(Files, FoldersBelowAFolderOpenNeverThroughALink) {
    test_support::TempHome home;
    const fs::path outside = home.path() / "outside";
    fs::create_directories(outside / "b");
    fs::create_directories(home.path() / "base/real/b");
    // Both links lead to folders that exist, so an open that followed them would succeed; a
    // refusal can come only from the link itself.
    fs::create_symlink(outside, home.path() / "base/link");
    fs::create_symlink(outside / "b", home.path() / "base/real/link");
    home.write("base/file", "");
    auto base = files::open_folder(home.path() / "base");
    ASSERT_TRUE(base) << base.error();
    // Most refusals are asked for with `make` set, so permission to create a folder must not
    // become a way around a link or a file. The climb is refused for ".." itself: real/../link is
    // not shortened to link first, or the error would name the link.
    struct FolderCase {
        const char* name;
        fs::path relative;
        bool make;
        std::string error;  // empty: opens
    } cases[] = {
        {"a folder", "real/b", false, ""},
        {"a link first", "link/b", true, "«link» is a link"},
        {"a link last", "real/link", true, "«link» is a link"},
        {"a file", "file/x", true, "«file» is not a folder"},
        {"missing, not made", "real/new", false, "«new»: No such file or directory"},
        {"missing, made", "real/made/deeper", true, ""},
        {"a climb", "real/../link", true, "«..» is no folder's name"},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The optional mode is also the switch: without one a missing folder is an error, with one
        // it is made with that mode.
        auto opened = files::open_folders_at(base->get(), c.relative, c.make ? std::optional<mode_t>(0700) : std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << opened.error();
            struct stat status {};
            ASSERT_EQ(::fstat(opened->get(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
        }
    }
    EXPECT_TRUE(fs::is_directory(home.path() / "base/real/made/deeper"));
    EXPECT_FALSE(files::open_folder(home.path() / "base/link"));
    // The outside folder began with the single entry "b"; anything created through a link would
    // raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// A tree goes whole, also the folders that their owner may not list or change, and never through a link:
// what a link inside names stays as it was.
TEST(Files, ATreeIsRemovedWholeAndNeverThroughALink) {
    test_support::TempHome home;
    const fs::path outside = home.write("outside/kept", "kept").parent_path();
    ::chmod(outside.c_str(), 0750);
    const fs::path tree = home.path() / "tree";
    // Each locked folder blocks removal differently: 0000 can be neither listed nor entered, 0500
    // lists but lets no entry be deleted, 0111 can be entered but not listed.
    home.write("tree/locked/inner/file", "x");
    home.write("tree/search-only/file", "x");
    fs::create_symlink(outside, tree / "link");
    // The contents have to be complete before the modes are set, and the modes go on from the
    // inside out: once `locked` is 0000, its owner can no longer reach `inner`.
    fs::create_symlink(outside / "kept", tree / "locked/inner/file-link");
    ::chmod((tree / "locked/inner").c_str(), 0500);
    ::chmod((tree / "locked").c_str(), 0000);
    ::chmod((tree / "search-only").c_str(), 0111);
    {
        // Root is not held back by permission bits, and then the modes above would test nothing.
        // The block limits this to the two removals.
        test_support::OwnerPermissionsOnly as_a_user;
        auto removed = files::remove_tree(tree);
        EXPECT_TRUE(removed) << removed.error();
        EXPECT_TRUE(files::remove_tree(tree)) << "a missing tree is no failure";
    }
    // symlink_status does not follow a link, so a dangling link left at this name would still
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(test_support::read_file(outside / "kept"), "kept");
    struct stat status {};
    ASSERT_EQ(::stat(outside.c_str(), &status), 0);
    // Removing the tree means loosening the modes of locked folders; had that gone through the
    // link, 0750 would have changed here.
    EXPECT_EQ(status.st_mode & 07777, 0750u);

    // A link at the tree's own name goes itself.
    fs::create_symlink(outside, tree);
    // The link points to a folder with content, so both must hold: the name is gone and the file
    // behind it remains.
    EXPECT_TRUE(files::remove_tree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
}

}  // namespace
