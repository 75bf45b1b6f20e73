#include "update/updates_swap.hpp"

#include "support/owner_permissions.hpp"
#include "support/release_server.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::ArchiveEntry;
namespace fs = std::filesystem;

std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A bundle as `cmake --install` lays it out, with a program that answers the probe with `probe`.
std::vector<ArchiveEntry> bundle_entries(const std::string& folder, const std::string& probe,
                                         const std::string& version = "2.0.0") {
    return {
        {folder + "/", ArchiveEntry::Kind::folder, "", "", 0755},
        {folder + "/bin/", ArchiveEntry::Kind::folder, "", "", 0755},
        {folder + "/bin/murmurly", ArchiveEntry::Kind::file, "#!/bin/sh\n" + probe + "\n", "", 0755},
        {folder + "/share/murmurly/bundle", ArchiveEntry::Kind::file, "bundle", "", 0644},
        {folder + "/share/murmurly/version", ArchiveEntry::Kind::file, version, "", 0644},
    };
}

std::vector<ArchiveEntry> with(std::vector<ArchiveEntry> entries, const std::vector<ArchiveEntry>& more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

class UpdatesSwap : public ::testing::Test {
protected:
    void SetUp() override {
        m_home.write("Murmurly/bin/murmurly", "#!/bin/sh\nexit 0\n");
        m_home.write("Murmurly/share/murmurly/bundle", "bundle");
        m_home.write("Murmurly/share/murmurly/version", "1.0.46");
        m_options.pid = 4242;
        m_options.probe_limit = 300ms;
    }
    fs::path bundle() const { return m_home.path() / "Murmurly"; }
    fs::path staging() const { return m_home.path() / ".Murmurly.update-4242"; }
    fs::path old_copy() const { return m_home.path() / ".Murmurly.old-4242"; }

    test_support::TempHome m_home;
    updates_swap::SwapOptions m_options;
};

TEST_F(UpdatesSwap, ANewBundleIsProbedAndSwappedIn) {
    auto swapped = updates_swap::swap_bundle(
        bundle(), test_support::tar_gz_entries(bundle_entries("murmurly-2.0.0", "exit 0")), m_options);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(*swapped, "murmurly");
    EXPECT_EQ(read(bundle() / "share/murmurly/version"), "2.0.0");
    EXPECT_EQ(read(old_copy() / "share/murmurly/version"), "1.0.46");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(fs::status(bundle() / "bin/murmurly").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(UpdatesSwap, ProbeSeesTheVariable) {
    auto swapped = updates_swap::swap_bundle(
        bundle(),
        test_support::tar_gz_entries(bundle_entries("b", "[ \"$MURMURLY_UPDATE_PROBE\" = 1 ] && exit 0; exit 3")),
        m_options);
    EXPECT_TRUE(swapped) << swapped.error();
}

// Every refusal leaves the running bundle as it was and no staging folder.
TEST_F(UpdatesSwap, RefusalsKeepTheOldBundle) {
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        std::string error;
    };
    // An absolute entry aims at a fresh folder outside the bundle, which must stay empty.
    const test_support::TempFolder outside("murmurly-escape");
    const std::string escaped = (outside.path() / "escaped").string();
    std::vector<Case> cases = {
        {"two bundles", with(bundle_entries("a", "exit 0"), bundle_entries("b", "exit 0")), "2 bundles in the archive"},
        {"no bundle", {{"loose", ArchiveEntry::Kind::file, "x"}}, "0 bundles in the archive"},
        {"a probe that exits 1", bundle_entries("b", "exit 1"), "the new bundle's probe ended: exit status: 1"},
        {"a probe that never ends", bundle_entries("b", "exec sleep 600"), "the new bundle's probe did not end"},
        {"two executables",
         with(bundle_entries("b", "exit 0"), {{"b/bin/other", ArchiveEntry::Kind::file, "x", "", 0755}}),
         "2 executables in the new bundle"},
        {"no marker",
         {{"b/bin/murmurly", ArchiveEntry::Kind::file, "#!/bin/sh\nexit 0\n", "", 0755}},
         "the new bundle is not an install folder"},
        {"a path with ..", with(bundle_entries("b", "exit 0"), {{"b/../../escaped", ArchiveEntry::Kind::file, "x"}}),
         "the archive's entry b/../../escaped leaves the folder"},
        {"an absolute path", with(bundle_entries("b", "exit 0"), {{escaped, ArchiveEntry::Kind::file, "x"}}),
         "the archive's entry " + escaped + " leaves the folder"},
        {"a symbolic link leaving",
         with(bundle_entries("b", "exit 0"), {{"b/out", ArchiveEntry::Kind::symlink, "", "../../../etc"}}),
         "the archive's link b/out leaves the folder"},
        {"an absolute symbolic link",
         with(bundle_entries("b", "exit 0"), {{"b/out", ArchiveEntry::Kind::symlink, "", "/etc"}}),
         "the archive's link b/out leaves the folder"},
        {"a hard link leaving",
         with(bundle_entries("b", "exit 0"), {{"b/passwd", ArchiveEntry::Kind::hardlink, "", "../etc/passwd"}}),
         "the archive's link b/passwd leaves the folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto swapped = updates_swap::swap_bundle(bundle(), test_support::tar_gz_entries(c.entries), m_options);
        ASSERT_FALSE(swapped);
        EXPECT_EQ(swapped.error(), c.error);
        EXPECT_EQ(read(bundle() / "share/murmurly/version"), "1.0.46");
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_FALSE(fs::exists(old_copy()));
        EXPECT_FALSE(fs::exists(m_home.path() / "escaped"));
    }
    EXPECT_FALSE(fs::exists(escaped));
    auto damaged = updates_swap::swap_bundle(bundle(), "not an archive", m_options);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(read(bundle() / "share/murmurly/version"), "1.0.46");
}

// Signed archives that would put into the install folder what no install folder holds, or a link out of
// it: each is refused whole, whatever comes around it, and nothing of it is left beside the bundle.
TEST_F(UpdatesSwap, HostileArchivesAreRefusedWhole) {
    using Kind = ArchiveEntry::Kind;
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a world-writable block device",
         {{"b/disk", Kind::block_device, "", "", 0666}},
         "the archive's entry b/disk is not a file, folder or link"},
        {"a FIFO", {{"b/share/pipe", Kind::fifo, "", "", 0644}}, "the archive's entry b/share/pipe is not a file, folder or link"},
        {"a link by an absolute path", {{"b/lib/shadow", Kind::symlink, "", "/etc/shadow"}},
         "the archive's link b/lib/shadow leaves the folder"},
        {"a link that climbs just out of the bundle", {{"b/bin/up", Kind::symlink, "", "../.."}},
         "the archive's link b/bin/up leaves the folder"},
        {"a link that climbs out through an earlier link",
         {{"b/lib/deep/top", Kind::symlink, "", "../.."}, {"b/lib/deep/out", Kind::symlink, "", "top/.."}},
         "the archive's link b/lib/deep/out leaves the folder"},
        {"a link that climbs out through a later link",
         {{"b/out", Kind::symlink, "", "here/.."}, {"b/here", Kind::symlink, "", "."}},
         "the archive's link b/out leaves the folder"},
        {"links that name each other", {{"b/x", Kind::symlink, "", "y"}, {"b/y", Kind::symlink, "", "x"}},
         "the archive's link b/x leaves the folder"},
        {"a hard link by an absolute path", {{"b/passwd", Kind::hardlink, "", "/etc/passwd"}},
         "the archive's link b/passwd leaves the folder"},
        {"a hard link to a symbolic link, which would climb out from its new folder",
         {{"b/lib/deep/top", Kind::symlink, "", "../.."}, {"b/top", Kind::hardlink, "", "b/lib/deep/top"}},
         "the archive's link b/top leaves the folder"},
        {"an entry beyond a link",
         {{"b/lib/share", Kind::symlink, "", "../share"}, {"b/lib/share/extra", Kind::file, "x"}},
         "the archive's entry b/lib/share/extra lies beyond a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto swapped = updates_swap::swap_bundle(
            bundle(), test_support::tar_gz_entries(with(bundle_entries("b", "exit 0"), c.entries)), m_options);
        EXPECT_FALSE(swapped) << "installed";
        if (swapped) {
            // Put back for the next case.
            fs::remove_all(bundle());
            fs::rename(old_copy(), bundle());
            continue;
        }
        EXPECT_EQ(swapped.error(), c.error);
        EXPECT_EQ(read(bundle() / "share/murmurly/version"), "1.0.46");
        EXPECT_FALSE(fs::exists(staging()));
        EXPECT_FALSE(fs::exists(old_copy()));
    }
}

// Whatever permissions the archive gives, an entry keeps at most 0755: no set-user-id or set-group-id
// program, nothing anybody but its owner may write.
TEST_F(UpdatesSwap, InstalledEntriesKeepNoSetIdOrOthersWriteBits) {
    using Kind = ArchiveEntry::Kind;
    auto swapped = updates_swap::swap_bundle(
        bundle(),
        test_support::tar_gz_entries({
            {"b/", Kind::folder, "", "", 0777},
            {"b/bin/", Kind::folder, "", "", 01777},
            {"b/bin/murmurly", Kind::file, "#!/bin/sh\nexit 0\n", "", 06777},
            {"b/share/murmurly/", Kind::folder, "", "", 02775},
            {"b/share/murmurly/bundle", Kind::file, "bundle", "", 04666},
            {"b/share/murmurly/version", Kind::file, "2.0.0", "", 0600},
        }),
        m_options);
    ASSERT_TRUE(swapped) << swapped.error();
    auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(bundle()), 0755u);
    EXPECT_EQ(mode(bundle() / "bin"), 0755u);
    EXPECT_EQ(mode(bundle() / "bin/murmurly"), 0755u);
    EXPECT_EQ(mode(bundle() / "share/murmurly"), 0755u);
    EXPECT_EQ(mode(bundle() / "share/murmurly/bundle"), 0644u);
    EXPECT_EQ(mode(bundle() / "share/murmurly/version"), 0600u);
}

TEST_F(UpdatesSwap, LinksInsideTheBundleAreKept) {
    auto swapped = updates_swap::swap_bundle(
        bundle(),
        test_support::tar_gz_entries(
            with(bundle_entries("b", "exit 0"),
                 {{"b/share/current", ArchiveEntry::Kind::symlink, "", "murmurly/version"},
                  {"b/share/same", ArchiveEntry::Kind::hardlink, "", "b/share/murmurly/version"},
                  // Through a link to the bundle's top, from deep down, and back down again.
                  {"b/lib/deep/top", ArchiveEntry::Kind::symlink, "", "../.."},
                  {"b/lib/version", ArchiveEntry::Kind::symlink, "", "deep/top/share/murmurly/version"},
                  {"b/lib/dangling", ArchiveEntry::Kind::symlink, "", "deep/none"}})),
        m_options);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(read(bundle() / "lib/version"), "2.0.0");
    EXPECT_EQ(fs::read_symlink(bundle() / "lib/dangling"), "deep/none");
    EXPECT_EQ(read(bundle() / "share/current"), "2.0.0");
    EXPECT_EQ(read(bundle() / "share/same"), "2.0.0");
}

// Staging folders beside the bundle: one of a process that has ended goes, one of a process that runs (it
// may be swapping now) stays, and what only looks like one stays too.
TEST_F(UpdatesSwap, TheSweepRemovesTheStagingOfEndedProcessesOnly) {
    m_home.write(".Murmurly.update-99999999/b/bin/murmurly", "left");
    const std::string running = ".Murmurly.update-" + std::to_string(::getpid());
    m_home.write(running + "/b/bin/murmurly", "swapping");
    m_home.write(".Murmurly.update-x1/kept", "not a pid");
    m_home.write(".Other.update-99999999/kept", "another bundle's");
    updates_swap::sweep_unfinished_updates(bundle());
    EXPECT_FALSE(fs::exists(m_home.path() / ".Murmurly.update-99999999"));
    EXPECT_TRUE(fs::exists(m_home.path() / running / "b/bin/murmurly"));
    EXPECT_TRUE(fs::exists(m_home.path() / ".Murmurly.update-x1/kept"));
    EXPECT_TRUE(fs::exists(m_home.path() / ".Other.update-99999999/kept"));
    EXPECT_TRUE(fs::exists(bundle() / "bin/murmurly"));
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// An archive's folder that its owner could not list or change (mode 0000, 0111) is unpacked so that the
// owner can: an installed bundle, an old copy and a refused staging can all be removed by whoever installed,
// without root's powers.
TEST_F(UpdatesSwap, UnpackedFoldersAlwaysLetTheirOwnerRemoveThem) {
    using Kind = ArchiveEntry::Kind;
    const std::vector<ArchiveEntry> locked = {
        {"b/share/locked/", Kind::folder, "", "", 0000},
        {"b/share/locked/file", Kind::file, "x", "", 0644},
        {"b/share/search-only/", Kind::folder, "", "", 0111},
        {"b/share/search-only/file", Kind::file, "x", "", 0644},
    };
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        bool installs;
    } cases[] = {
        {"installed", with(bundle_entries("b", "exit 0"), locked), true},
        {"refused", with(with(bundle_entries("b", "exit 0"), locked), {{"c/", Kind::folder, "", "", 0000}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::OwnerPermissionsOnly as_a_user;
        auto swapped = updates_swap::swap_bundle(bundle(), test_support::tar_gz_entries(c.entries), m_options);
        EXPECT_EQ(swapped.has_value(), c.installs) << (swapped ? *swapped : swapped.error());
        EXPECT_FALSE(fs::exists(staging()));
        if (!c.installs) continue;
        EXPECT_EQ(mode_of(bundle() / "share/locked"), 0700u);
        EXPECT_EQ(mode_of(bundle() / "share/search-only"), 0711u);
        EXPECT_EQ(read(bundle() / "share/locked/file"), "x");
    }
}

// The start's sweep removes the old copies and stagings that an earlier version left with folders their
// owner may not list or change, and never goes through a link in them.
TEST_F(UpdatesSwap, TheSweepRemovesFoldersTheirOwnerMayNotChange) {
    const fs::path outside = m_home.write("outside/kept", "kept").parent_path();
    ::chmod(outside.c_str(), 0750);
    for (const char* copy : {".Murmurly.old-7", ".Murmurly.update-99999999"}) {
        const fs::path folder = m_home.path() / copy;
        m_home.write(fs::path(copy) / "b/share/locked/file", "x");
        m_home.write(fs::path(copy) / "b/share/search-only/file", "x");
        fs::create_symlink(outside, folder / "b/share/outside");
        ::chmod((folder / "b/share/locked").c_str(), 0000);
        ::chmod((folder / "b/share/search-only").c_str(), 0111);
    }
    {
        test_support::OwnerPermissionsOnly as_a_user;
        updates_swap::sweep_old_copies(bundle());
        updates_swap::sweep_unfinished_updates(bundle());
    }
    EXPECT_FALSE(fs::exists(m_home.path() / ".Murmurly.old-7"));
    EXPECT_FALSE(fs::exists(m_home.path() / ".Murmurly.update-99999999"));
    EXPECT_EQ(read(outside / "kept"), "kept");
    EXPECT_EQ(mode_of(outside), 0750u);
    EXPECT_TRUE(fs::exists(bundle() / "bin/murmurly"));
}

// Who runs the bundle's program (a copy of the shell here) while a process asks whether another copy runs,
// and the answer. A spawn of the asker between its fork and its exec still shows the asker's executable.
struct CopyRunner {
    const char* name;
    const char* script;  // run by the bundle's program ("$0"), in a group of its own; nullptr: nothing runs
    bool asked_by_it;    // the started copy asks; otherwise a process it has nothing to do with
    bool another;
};

const CopyRunner copy_runners[] = {
    {"Nothing", nullptr, false, false},
    {"ACopyOfItsOwn", "/bin/sleep 60; :", false, true},
    {"OnlyTheAskerItself", "/bin/sleep 60; :", true, false},
    // A subshell is a fork of the shell that never execs: the asker's spawn under way.
    {"ItsSpawnBetweenForkAndExec", "(/bin/sleep 60; :); :", true, false},
    {"ItsChildThatRanTheBundlesProgram", "\"$0\" -c '/bin/sleep 60; :'; :", true, true},
};

// Whether a /bin/sleep runs in process group `group`: the runner's script has reached its wait.
bool sleeps_in_group(pid_t group) {
    std::error_code error;
    const fs::path sleep = fs::canonical("/bin/sleep", error);
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        std::error_code link_error;
        if (fs::read_symlink(entry.path() / "exe", link_error) != sleep || link_error) continue;
        std::string stat = read(entry.path() / "stat");
        const size_t name_end = stat.rfind(')');
        int parent = 0, process_group = 0;
        if (name_end != std::string::npos &&
            std::sscanf(stat.c_str() + name_end + 1, " %*c %d %d", &parent, &process_group) == 2 &&
            process_group == group)
            return true;
    }
    return false;
}

TEST_F(UpdatesSwap, AnotherCopyIsFoundThroughProc) {
    m_home.write("Copy/share/murmurly/bundle", "bundle");
    fs::create_directories(m_home.path() / "Copy/bin");
    const fs::path program = m_home.path() / "Copy/bin/murmurly";
    fs::copy_file("/bin/sh", program);
    for (const CopyRunner& row : copy_runners) {
        SCOPED_TRACE(row.name);
        pid_t runner = -1;
        if (row.script != nullptr) {
            runner = ::fork();
            if (runner == 0) {
                ::setpgid(0, 0);
                ::execl(program.c_str(), program.c_str(), "-c", row.script, program.c_str(), nullptr);
                ::_exit(127);
            }
            ASSERT_GT(runner, 0);
            EXPECT_TRUE(test_support::eventually([&] { return sleeps_in_group(runner); }));
        }
        // The test's parent has nothing to do with the copy.
        const pid_t asker = row.asked_by_it ? runner : ::getppid();
        EXPECT_EQ(updates_swap::another_copy_runs(m_home.path() / "Copy", asker), row.another);
        if (runner > 0) {
            ::kill(-runner, SIGKILL);
            ::kill(runner, SIGKILL);  // in case it never reached a group of its own
            ::waitpid(runner, nullptr, 0);
        }
    }
}

TEST_F(UpdatesSwap, RelaunchWaitsForTheOldProcess) {
    pid_t old = ::fork();
    if (old == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    fs::path marker = m_home.path() / "started";
    m_home.write("new", "#!/bin/sh\necho started > '" + marker.string() + "'\n");
    fs::permissions(m_home.path() / "new", fs::perms::owner_all);
    ASSERT_TRUE(updates_swap::relaunch_after(old, m_home.path() / "new"));
    std::this_thread::sleep_for(300ms);  // only to give a wrong relaunch the chance to show itself
    EXPECT_FALSE(fs::exists(marker)) << "the new copy waits while the old one runs";
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    auto limit = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(marker));
}

// The relaunch by itself asks the new copy to start behind the person's windows, and hidden unless its
// window was shown; the flags reach the new copy's command line and nothing else does.
TEST_F(UpdatesSwap, RelaunchHandsTheNewCopyItsLaunchFlags) {
    struct Case {
        lib::Launch launch;
        std::string arguments;
    };
    const Case cases[] = {
        {{}, ""},
        {{.background = true}, "--background"},
        {{.hidden = true}, "--hidden"},
        {{.background = true, .hidden = true}, "--background --hidden"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.arguments);
        // An old process that has already ended: the new copy starts at once.
        pid_t old = ::fork();
        if (old == 0) ::_exit(0);
        ::waitpid(old, nullptr, 0);
        fs::path marker = m_home.path() / "arguments";
        fs::remove(marker);
        m_home.write("new", "#!/bin/sh\necho \"$@\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                                ".tmp' '" + marker.string() + "'\n");
        fs::permissions(m_home.path() / "new", fs::perms::owner_all);
        ASSERT_TRUE(updates_swap::relaunch_after(old, m_home.path() / "new", each.launch));
        auto limit = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (!fs::exists(marker) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(test_support::read_file(marker), each.arguments + "\n");
        // What the new copy reads of them.
        std::vector<std::string> words{"murmurly"};
        for (size_t at = 0; at < each.arguments.size();) {
            size_t end = std::min(each.arguments.find(' ', at), each.arguments.size());
            words.push_back(each.arguments.substr(at, end - at));
            at = end + 1;
        }
        std::vector<const char*> argv;
        for (const std::string& word : words) argv.push_back(word.c_str());
        EXPECT_EQ(lib::read_launch(static_cast<int>(argv.size()), argv.data()), each.launch);
    }
}

}  // namespace

namespace {

// A small tmpfs of the test's own (root only); the test is skipped where mounting is not allowed.
class SmallVolume {
public:
    SmallVolume(const fs::path& where, const std::string& size) : m_where(where) {
        fs::create_directories(where);
        m_mounted =
            std::system(("mount -t tmpfs -o size=" + size + " tmpfs '" + where.string() + "' 2>/dev/null").c_str()) ==
            0;
    }
    ~SmallVolume() {
        if (m_mounted) (void)!std::system(("umount '" + m_where.string() + "'").c_str());
    }
    bool mounted() const { return m_mounted; }
    bool read_only() { return std::system(("mount -o remount,ro '" + m_where.string() + "'").c_str()) == 0; }

private:
    fs::path m_where;
    bool m_mounted = false;
};

TEST(UpdatesVolumes, AFullDiskFailsTheSwapAndKeepsTheOldBundle) {
    test_support::TempHome home;
    SmallVolume volume(home.path() / "volume", "256k");
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    fs::path bundle = home.path() / "volume/Murmurly";
    home.write("volume/Murmurly/bin/murmurly", "#!/bin/sh\nexit 0\n");
    home.write("volume/Murmurly/share/murmurly/bundle", "bundle");
    home.write("volume/Murmurly/share/murmurly/version", "1.0.46");
    auto entries = bundle_entries("b", "exit 0");
    entries.push_back({"b/share/murmurly/large", ArchiveEntry::Kind::file, std::string(1024 * 1024, 'x')});
    updates_swap::SwapOptions options;
    options.pid = 7;
    auto swapped = updates_swap::swap_bundle(bundle, test_support::tar_gz_entries(entries), options);
    ASSERT_FALSE(swapped);
    EXPECT_FALSE(swapped.error().empty());
    EXPECT_EQ(read(bundle / "share/murmurly/version"), "1.0.46");
    EXPECT_FALSE(fs::exists(home.path() / "volume/.Murmurly.update-7")) << "the staging folder goes";
}

TEST(UpdatesVolumes, AReadOnlyInstallFolderIsNeverReplaced) {
    test_support::TempHome home;
    SmallVolume volume(home.path() / "volume", "256k");
    if (!volume.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    home.write("volume/Murmurly/share/murmurly/bundle", "bundle");
    home.write("volume/Murmurly/share/murmurly/version", "1.0.46");
    EXPECT_EQ(updates_swap::place_of(home.path() / "volume/Murmurly"), updates_flow::AppPlace::InPlace);
    ASSERT_TRUE(volume.read_only());
    EXPECT_EQ(updates_swap::place_of(home.path() / "volume/Murmurly"), updates_flow::AppPlace::ReadOnly);
    updates_swap::SwapOptions options;
    options.pid = 8;
    auto swapped = updates_swap::swap_bundle(home.path() / "volume/Murmurly",
                                             test_support::tar_gz_entries(bundle_entries("b", "exit 0")), options);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(read(home.path() / "volume/Murmurly/share/murmurly/version"), "1.0.46");
}

}  // namespace
