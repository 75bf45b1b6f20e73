// The agent service asks this machine for its sessions over a real link connection: the dispatcher hands
// the asks to the blocking jobs, which answer through the connection's queue.
#include "unit/claude/link/link_fixture.hpp"

#include <sys/time.h>

#include <fmt/format.h>

#include "claude/claude_plugin.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/sessions/claude_sessions_list_answers.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"

namespace {

using claude_proto::AgentDown;
using claude_proto::AgentUp;
using link_test::await;
using test_support::AgentPeer;
using test_support::FakeAgentService;

// Pads n to twelve digits, which gives the 8-4-4-4-12 shape of a UUID: 5 becomes
// 00000000-0000-4000-8000-000000000005. The same call names the files on disk and the rows
// expected back.
std::string session_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

class SessionAsksOverTheLink : public link_test::LinkFixture {
protected:
    // The summary caches belong to the process, not to the fixture, so they are cleared before new
    // files are written; what an earlier test left there could otherwise answer for them.
    SessionAsksOverTheLink() {
        claude_sessions_read_cache::clear_summary_caches();
        claude_sessions_list_rows::setup(platform::process_info::fixed_process_info({}));
        // The program's own jobs, as the agent plugin gives them to the dispatcher.
        m_dispatch = claude_plugin::dispatch_env(nullptr);
        std::filesystem::create_directories(m_home.path() / "proj");
        std::filesystem::create_directories(m_home.path() / "web");
        // Sessions 1..6, session i changed at 1000 s + i; even ones work in "web", odd ones in "proj".
        for (int i = 1; i <= 6; ++i) {
            // The six files share one project folder on disk, so the folder that a row shows has
            // to come from the cwd inside the events.
            std::string folder = (m_home.path() / (i % 2 ? "proj" : "web")).string();
            std::string text;
            for (int e = 0; e < 30; ++e)
                text += fmt::format(
                            R"({{"type":"user","uuid":"s{}e{}","cwd":"{}","message":{{"content":"prompt {} of {}"}}}})",
                            i, e, folder, e, i) +
                        "\n";
            // The title is a line of its own after the 30 events and does not count as one.
            // Sessions 3 and 6 say Rendering, the others parsing.
            text += fmt::format(R"({{"type":"custom-title","customTitle":"Session {} about {}"}})", i,
                                i % 3 ? "parsing" : "Rendering") +
                    "\n";
            auto path = m_home.write(fmt::format(".claude/projects/-p/{}.jsonl", session_id(i)), text);
            // Set after the write, which would otherwise leave the present time as the change
            // time. Session 6 gets 1006 s, which its row gives as 1'006'000 ms.
            timeval times[2] = {{1000 + i, 0}, {1000 + i, 0}};
            ::utimes(path.c_str(), times);
        }
    }
};

// The time and id of the last row already seen say where the list goes on; 0 and an empty id ask
// for its start.
AgentDown sessions_ask(uint64_t id, uint32_t limit, uint64_t before_ms, std::string before_id, std::string query) {
    AgentDown down;
    auto* ask = down.mutable_sessions_ask();
    ask->set_ask_id(id);
    ask->set_limit(limit);
    ask->set_before_ms(before_ms);
    ask->set_before_id(std::move(before_id));
    ask->set_query(std::move(query));
    return down;
}

// An empty before asks for the newest events of the session; the cursor of an earlier answer asks
// for those just older.
AgentDown session_ask(uint64_t id, std::string session, std::string before, uint32_t limit) {
    AgentDown down;
    auto* ask = down.mutable_session_ask();
    ask->set_ask_id(id);
    ask->set_session_id(std::move(session));
    ask->set_before(std::move(before));
    ask->set_limit(limit);
    return down;
}

TEST_F(SessionAsksOverTheLink, ListSearchPagingAndPagesAreAnswered) {
    std::map<uint64_t, AgentUp> answers;
    FakeAgentService service([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        // One ask at a time: each answer names what the next ask sends back.
        auto ask = [&](const AgentDown& down, AgentUp::FrameCase kind) {
            peer.send(down);
            auto up = peer.read_until(kind);
            // Filed under the id that the answer carries, not the one sent, so a mixed-up id shows
            // in the checks. A missing answer is not filed and fails the count below.
            if (up)
                answers[kind == AgentUp::kSessionsAnswer ? up->sessions_answer().ask_id()
                                                         : up->session_answer().ask_id()] = *up;
            return up;
        };
        auto first = ask(sessions_ask(1, 4, 0, "", ""), AgentUp::kSessionsAnswer);
        // Without a row there is no last row to go on from, and the index below would be -1.
        if (!first || first->sessions_answer().rows_size() == 0) return peer.close();
        const auto& last_row = first->sessions_answer().rows(first->sessions_answer().rows_size() - 1);
        ask(sessions_ask(2, 4, last_row.activity_ms(), last_row.session_id(), ""), AgentUp::kSessionsAnswer);
        // Case, outer spaces and the source of a word must not matter: "parsing" is in the titles
        // of 1, 2, 4 and 5, "web" is the folder of 2, 4 and 6, so 4 and 2 remain.
        ask(sessions_ask(3, 10, 0, "", "  PARSING web "), AgentUp::kSessionsAnswer);
        auto page = ask(session_ask(4, session_id(5), "", 20), AgentUp::kSessionAnswer);
        if (page) ask(session_ask(5, session_id(5), page->session_answer().cursor(), 20), AgentUp::kSessionAnswer);
        ask(session_ask(6, session_id(99), "", 20), AgentUp::kSessionAnswer);
        peer.close();
    });
    auto done = start(prep_for(service), env());
    await(done);

    // Fatal, because operator[] below would quietly make an empty answer for an id that is
    // missing.
    ASSERT_EQ(answers.size(), 6u);
    auto ids = [](const claude_proto::AgentSessionsAnswer& answer) {
        std::vector<std::string> out;
        for (const auto& row : answer.rows()) out.push_back(row.session_id());
        return out;
    };
    const auto& first = answers[1].sessions_answer();
    EXPECT_EQ(ids(first), (std::vector<std::string>{session_id(6), session_id(5), session_id(4), session_id(3)}));
    // Four of six rows were sent, so the list is cut; the second ask gets the remaining two and is
    // not.
    EXPECT_TRUE(first.cut());
    EXPECT_EQ(first.rows(0).title(), "Session 6 about Rendering");
    EXPECT_EQ(first.rows(0).folder(), "~/web");
    EXPECT_EQ(first.rows(0).event_count(), 30);
    EXPECT_EQ(first.rows(0).activity_ms(), 1'006'000u);

    const auto& second = answers[2].sessions_answer();
    EXPECT_EQ(ids(second), (std::vector<std::string>{session_id(2), session_id(1)}));
    EXPECT_FALSE(second.cut());

    EXPECT_EQ(ids(answers[3].sessions_answer()), (std::vector<std::string>{session_id(4), session_id(2)}));

    const auto& page = answers[4].session_answer();
    EXPECT_EQ(page.error(), "");
    ASSERT_EQ(page.events_size(), 20);
    EXPECT_EQ(page.events(0).id(), "s5e10");
    EXPECT_EQ(page.events(19).id(), "s5e29");
    // The cursor is the id of the oldest event on the page. Events 10 to 29 fill the first 20, so
    // the next ask returns 0 to 9 and, with nothing older left, an empty cursor.
    EXPECT_EQ(page.cursor(), "s5e10");
    EXPECT_EQ(page.row().session_id(), session_id(5));
    EXPECT_EQ(page.read_bytes(), 31u);

    const auto& older = answers[5].session_answer();
    ASSERT_EQ(older.events_size(), 10);
    EXPECT_EQ(older.events(0).id(), "s5e0");
    EXPECT_EQ(older.cursor(), "");

    EXPECT_EQ(answers[6].session_answer().error(), "unknown");
}

}  // namespace
