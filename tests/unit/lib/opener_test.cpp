// The system opener against a stand-in xdg-open on PATH: what it is handed, and how its end is read.
#include "lib/opener.hpp"

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SystemOpener : public ::testing::Test {
protected:
    SystemOpener() {
        fs::path bin = m_home.path() / "bin";
        fs::create_directories(bin);
        // Records its argument, then ends as the file "mode" says: ok, fail, or hang.
        fs::path script = m_home.write("bin/xdg-open",
                                       "#!/bin/sh\n"
                                       "printf '%s\\n' \"$1\" >> \"$HOME/opened\"\n"
                                       "case \"$(cat \"$HOME/mode\")\" in\n"
                                       "  fail) exit 3 ;;\n"
                                       "  hang) exec sleep 600 ;;\n"
                                       "esac\n");
        fs::permissions(script, fs::perms::owner_all);
        m_home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
        // No file manager to reach: reveal falls back to opening the folder.
        m_home.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_home.path() / "no-bus").string());
        m_home.set_env("DISPLAY", std::nullopt);
    }

    void mode(const std::string& value) { m_home.write("mode", value); }
    std::string opened() { return test_support::read_file(m_home.path() / "opened"); }

    test_support::TempHome m_home;
};

TEST_F(SystemOpener, ReportsHowTheOpenerEnded) {
    auto opener = opener::system_opener();
    fs::path file = m_home.write("docs/a b.txt", "x");
    struct Case {
        std::string name;
        std::string mode;
        bool reveal;
        std::string expected;
        std::chrono::milliseconds limit = 60s;  // an upper bound only a hang reaches
    };
    const std::vector<Case> cases = {
        {"success", "ok", false, ""},
        {"failure status", "fail", false, "failed"},
        {"hang ends at the limit", "hang", false, "timeout", 300ms},
        {"reveal opens the folder", "ok", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mode(c.mode);
        auto result = c.reveal ? opener->reveal(file, c.limit) : opener->open(file, c.limit);
        EXPECT_EQ(result ? "" : result.error(), c.expected);
    }
    EXPECT_EQ(opened(),
              file.string() + "\n" + file.string() + "\n" + file.string() + "\n" + file.parent_path().string() + "\n");
}

}  // namespace
