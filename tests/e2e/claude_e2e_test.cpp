// The real program under an Xvfb of its own: the page pairs through the agent commands against the
// stand-in backend and receives the agent status event.
#include "support/messenger_backend.hpp"
#include "support/pairing_routes.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto page_deadline = 90s;

class ClaudeE2E : public ::testing::Test {
protected:
    ClaudeE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}
    ~ClaudeE2E() override {
        if (m_pid > 0) test_support::stop_process(m_pid);
    }

    void start() {
        std::vector<std::string> env;
        for (char** var = environ; *var != nullptr; ++var) {
            std::string entry(*var);
            for (const char* drop : {"HOME=", "DISPLAY=", "XDG_", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=",
                                     "MURMURLY_"})
                if (entry.starts_with(drop)) entry.clear();
            if (!entry.empty()) env.push_back(entry);
        }
        env.push_back("HOME=" + m_home.path().string());
        env.push_back("DISPLAY=" + m_xvfb.display());
        env.push_back("GDK_BACKEND=x11");
        env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        env.push_back("NO_AT_BRIDGE=1");
        m_output = m_home.path() / "program-output.txt";
        m_pid = test_support::spawn_process({MURMURLY_E2E_PROGRAM}, env, m_output);
        ASSERT_GT(m_pid, 0);
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    pid_t m_pid = -1;
    std::filesystem::path m_output;
};

TEST_F(ClaudeE2E, PairingThroughThePageCommandsSendsTheStatusEventToThePage) {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    test_support::MessengerBackend backend(static_cast<uint16_t>(MURMURLY_E2E_PORT));
    auto pairing = std::make_shared<test_support::PairingScript>();
    test_support::add_pairing_routes(backend.server(), pairing);
    // The page's own pairing request: a one-time code for its challenge.
    backend.route("POST", "/api/v1/claude/device/pair", [pairing](const test_support::HttpRequest& request) {
        auto body = json::parse(request.body, nullptr, false);
        test_support::HttpResponse response;
        response.status = 200;
        response.body = json({{"code", pairing->issue_code(body.value("challenge", ""))}}).dump();
        return response;
    });
    backend.set_main_page(R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__murmurlyShell;
const events = [];
window.addEventListener("murmurly-claude", (event) => events.push(event.detail));
async function call(command, args) {
  try { return {ok: await shell.invoke(command, args)}; } catch (error) { return {err: String(error)}; }
}
async function post(name, value) {
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
}
const settle = (ms) => new Promise((done) => setTimeout(done, ms));
(async function () {
  const r = {};
  r.before = await call("claude_status", {});
  r.begin = await call("claude_pair_begin", {});
  const paired = await fetch("/api/v1/claude/device/pair", {method: "POST",
      body: JSON.stringify({challenge: r.begin.ok.challenge, name: r.begin.ok.name})});
  const code = (await paired.json()).code;
  r.finish = await call("claude_pair_finish", {code});
  for (let i = 0; i < 100 && events.length < 2; ++i) await settle(100);
  r.events = events;
  r.before_keys = r.before.ok ? Object.keys(r.before.ok) : null;
  r.event_keys = events.length ? Object.keys(events[0]) : null;
  r.after = await call("claude_status", {});
  await post("claude", r);
})();
</script></body></html>)");
    start();

    auto value = backend.wait_for_result("claude", page_deadline);
    ASSERT_TRUE(value) << test_support::read_file(m_output);
    json r = *value;
    const json keys = {"state", "found", "version", "linked", "online", "primary", "off",
                       "device_id", "user_id", "commands", "step", "error"};
    // Key order as the page sees it.
    EXPECT_EQ(r["before_keys"], keys);
    EXPECT_EQ(r["before"]["ok"]["linked"], false);
    EXPECT_EQ(r["begin"]["ok"]["challenge"].get<std::string>().size(), 43u);

    // The begin and the finish each post the status; the page receives it as the event's detail.
    ASSERT_GE(r["events"].size(), 1u) << r.dump();
    EXPECT_EQ(r["event_keys"], keys);
    // Without a secret store in this test's session the token cannot be kept: the finish says "failed",
    // and the status still reaches the page, now without the pairing stamp.
    if (r["finish"].contains("ok")) {
        EXPECT_EQ(r["after"]["ok"]["linked"], true);
        EXPECT_EQ(r["after"]["ok"]["device_id"], std::to_string(pairing->last_device_id()));
    } else {
        EXPECT_EQ(r["finish"]["err"], "failed");
        EXPECT_EQ(r["after"]["ok"]["linked"], false);
    }
    EXPECT_NE(r["after"]["ok"]["state"], "linking");
}

}  // namespace
