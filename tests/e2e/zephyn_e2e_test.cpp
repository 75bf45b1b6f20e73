// The real program under an Xvfb of its own, paired with the fake agent service: the assistant Zephyn asks
// through the link in pieces and pulls its answers back, attaches a folder through the picker, lists,
// searches and reads in it, is refused a write and then allowed one, copies, moves, deletes to the trash and
// revokes the folder. No person sits at this screen: the dialogs are answered from the file named in
// MURMURLY_E2E_CONSENT, which the test changes between asks.
#include "e2e/e2e_paths.hpp"
#include "support/fake_agent_service.hpp"
#include "support/fake_claude.hpp"
#include "support/messenger_backend.hpp"
#include "support/pairing_routes.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using claude_proto::AgentDown;
using claude_proto::AgentUp;
using claude_proto_zephyn::ZephynAnswer;
using claude_proto_zephyn::ZephynAsk;
using claude_proto_zephyn::ZephynUp;
using nlohmann::json;

using test_support::page_wait;
// The most data one frame carries in either direction here. The script cuts its asks at this size,
// and the pull count checked for the large read assumes answers are cut at it too.
constexpr size_t piece_bytes = 49152;
// Counted on the serialized ask, so names, the grant id and length prefixes take their share of it
// and the content of a write is a little smaller.
constexpr uint64_t largest_ask = 16 * 1024 * 1024;

// The page pairs through the agent commands and then signs in, as the messenger's page does.
const std::string paired_page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__murmurlyShell;
async function call(command, args) {
  try { return {ok: await shell.invoke(command, args)}; } catch (error) { return {err: String(error)}; }
}
(async function () {
  localStorage.removeItem("qy.token");
  const begin = await call("claude_pair_begin", {});
  const paired = await fetch("/api/v1/claude/device/pair", {method: "POST",
      body: JSON.stringify({challenge: begin.ok.challenge, name: begin.ok.name})});
  const finish = await call("claude_pair_finish", {code: (await paired.json()).code});
  localStorage.setItem("qy.token", "e30." + btoa(JSON.stringify({sub: 1001})).replace(/=+$/, "") + ".sig");
  await fetch("/result", {method: "POST", body: JSON.stringify({name: "paired", value: finish})});
})();
</script></body></html>)";

// What one ask brought back: the answer, or the transport's error code, and how it travelled.
struct Exchange {
    // Stays empty when the exchange broke before all the bytes of the answer were in.
    std::optional<ZephynAnswer> answer;
    std::string error;
    // One entry for each piece but the last, because the last piece is met with the start of the
    // answer instead.
    std::vector<uint64_t> nexts;  // the next offsets asked for
    // Counts only the pieces fetched by a pull; the first piece of the answer comes unasked.
    size_t pulls = 0;
    // The full size announced in the first piece of the answer, not a count of the bytes received.
    uint64_t answer_bytes = 0;
};

// The service's side of the assistant's asks on one connection.
class Assistant {
public:
    // The peer is held by reference, so it must outlive this object.
    explicit Assistant(test_support::AgentPeer& peer) : m_peer(peer) {}

    // Ids start at 1 and grow by one for each call, so a large fixed number such as 9999 can stand
    // for a call that was never made.
    uint64_t next_call() { return ++m_call; }

    // The next ZephynUp of `call`; heartbeats are acknowledged on the way, other frames skipped.
    std::optional<ZephynUp> next_up(uint64_t call) {
        // Frames of other calls are read and dropped, so calls have to run one after another:
        // waiting on one call loses whatever arrives for a second.
        while (auto frame = m_peer.read()) {
            if (frame->has_heartbeat()) {
                // The script doesn't run the peer's own serve loop while it asks, so heartbeats
                // are answered here.
                AgentDown ack;
                ack.mutable_heartbeat_ack()->set_server_ms(1);
                m_peer.send(ack);
                continue;
            }
            if (frame->has_zephyn() && frame->zephyn().call_id() == call) return frame->zephyn();
        }
        // No more frames can be read; ask() reports this as "closed" if it was waiting for a step
        // of the upload.
        return std::nullopt;
    }

    // `size` is the length of the whole ask and is repeated with each piece; `offset` is where
    // this piece begins in it. Every frame takes a fresh ask_id, while call_id ties together the
    // frames of one call.
    void piece(uint64_t call, uint64_t offset, std::string data, uint64_t size) {
        AgentDown down;
        down.mutable_zephyn()->set_ask_id(++m_ask);
        down.mutable_zephyn()->set_call_id(call);
        auto* chunk = down.mutable_zephyn()->mutable_chunk();
        chunk->set_offset(offset);
        chunk->set_data(std::move(data));
        chunk->set_size(size);
        m_peer.send(down);
    }

    // `offset` is the number of answer bytes already held, so the reply should begin exactly
    // there.
    void pull(uint64_t call, uint64_t offset) {
        AgentDown down;
        down.mutable_zephyn()->set_ask_id(++m_ask);
        down.mutable_zephyn()->set_call_id(call);
        down.mutable_zephyn()->set_pull(offset);
        m_peer.send(down);
    }

    // Used after a completed answer as well as to stop a call; the reply ask() expects is a frame
    // with done set.
    void cancel(uint64_t call) {
        AgentDown down;
        down.mutable_zephyn()->set_ask_id(++m_ask);
        down.mutable_zephyn()->set_call_id(call);
        down.mutable_zephyn()->set_cancel(true);
        m_peer.send(down);
    }

    // Sends the ask in pieces as the Mac asks for them, then pulls the whole answer.
    Exchange ask(const std::string& bytes) {
        Exchange exchange;
        const uint64_t call = next_call();
        uint64_t offset = 0;
        for (;;) {
            // The other side chooses the offset of each next piece. An ask of 100000 bytes goes
            // out as 49152, 49152 and 1696 bytes, with next offsets 49152 and 98304 in between.
            // substr shortens the last piece by itself and throws if the offset lies past the end.
            piece(call, offset, bytes.substr(offset, piece_bytes), bytes.size());
            auto up = next_up(call);
            if (!up) {
                exchange.error = "closed";
                return exchange;
            }
            if (up->has_next_offset()) {
                exchange.nexts.push_back(up->next_offset());
                offset = up->next_offset();
                continue;
            }
            // Neither a request for more nor an answer: the upload ends here, with the code that
            // was sent or "no step" if there was none.
            if (!up->has_chunk()) {
                exchange.error = up->has_error() ? up->error() : "no step";
                return exchange;
            }
            // The reply to the last piece already holds the beginning of the answer along with its
            // full size, so a short answer needs no pull.
            std::string answer = up->chunk().data();
            exchange.answer_bytes = up->chunk().size();
            while (answer.size() < exchange.answer_bytes) {
                pull(call, answer.size());
                ++exchange.pulls;
                up = next_up(call);
                // Each piece must continue exactly where the collected bytes end. An empty piece
                // is refused too, since it would leave the size unchanged and the loop would pull
                // the same offset forever.
                if (!up || !up->has_chunk() || up->chunk().offset() != answer.size() || up->chunk().data().empty()) {
                    exchange.error = "bad pull";
                    return exchange;
                }
                answer += up->chunk().data();
            }
            exchange.answer.emplace();
            if (!exchange.answer->ParseFromString(answer)) exchange.error = "undecodable answer";
            // The whole answer is here: its slot is given back (at most four calls are held at once).
            cancel(call);
            // Waiting for done makes sure that the slot is free before the next call starts.
            auto done = next_up(call);
            if (!done || !done->done()) exchange.error = "no done";
            return exchange;
        }
    }

    // Every argument goes out as a string value, in the order given.
    Exchange tool(const std::string& name, const std::vector<std::pair<std::string, std::string>>& args) {
        ZephynAsk ask;
        ask.mutable_call()->set_name(name);
        for (const auto& [key, value] : args) {
            auto* arg = ask.mutable_call()->add_args();
            arg->set_name(key);
            arg->set_string_value(value);
        }
        // `this->` is needed because the local message `ask` hides the method of the same name.
        return this->ask(ask.SerializeAsString());
    }

private:
    test_support::AgentPeer& m_peer;
    uint64_t m_ask = 0;
    uint64_t m_call = 0;
};

// A broken exchange yields text with the prefix "transport: ", so comparing with an expected text
// also tells a tool's own refusal from a lost connection. Only the first content item is looked
// at.
std::string text_of(const Exchange& exchange) {
    if (!exchange.answer) return "transport: " + exchange.error;
    const auto& result = exchange.answer->result();
    return result.content_size() > 0 ? result.content(0).text() : "";
}

// True for a missing answer as well as for a tool error, so tests that expect a refusal also
// compare its text.
bool failed(const Exchange& exchange) { return !exchange.answer || exchange.answer->result().is_error(); }

class ZephynE2E : public ::testing::Test {
protected:
    // The members below are built in the order they are declared: m_home has to come before m_xvfb
    // and m_consent, which both take their paths from it.
    ZephynE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}

    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // new answers are on disk before the next ask is sent.
    void answer_dialogs(bool confirm, const std::filesystem::path& folder) {
        std::ofstream(m_consent, std::ios::trunc) << json{{"confirm", confirm}, {"folder", folder.string()}}.dump();
    }

    // The backend must already have its routes and page, because the program is launched here with
    // an environment that points to it.
    void start(const test_support::MessengerBackend& backend) {
        // The device token is kept in the private Secret Service of tests/integration/with_keyring.sh.
        std::vector<std::string> env =
            test_support::program_env(m_home, m_xvfb.display(), backend,
                                      {test_support::session_bus(true), "MURMURLY_E2E_CONSENT=" + m_consent.string()});
        m_program.emplace(m_home, env, e2e_paths::program());
        ASSERT_TRUE(m_program->started());
    }

    // Empty as long as no program has been started.
    std::string log() const { return m_program ? m_program->log() : ""; }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    std::filesystem::path m_consent = m_home.path() / "consent.json";
    // Declared last, so it is destroyed first, while the display and the home directory still
    // exist.
    std::optional<test_support::Program> m_program;
};

TEST_F(ZephynE2E, TheAssistantWorksInAFolderThePersonGave) {
    if (std::getenv("MURMURLY_E2E_KEYRING") == nullptr) GTEST_SKIP() << "needs a Secret Service to keep the token";
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    namespace fs = std::filesystem;
    test_support::FakeClaude cli(m_home.path());
    // Only the home is resolved, since canonical() needs an existing path and proj is created by
    // the write below.
    const fs::path proj = fs::canonical(m_home.path()) / "proj";
    m_home.write("proj/notes.txt", "first line\nthe needle is here\n");
    // The length is given because the bytes contain zeros: built from the literal alone, the
    // string would end after 8 of its 16 bytes.
    const std::string picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    m_home.write("proj/pic.png", picture);
    // The largest text a read answers, pulled back in pieces.
    std::string large(8 * 1024 * 1024, 'a');
    // Makes 2048 lines of 4096 bytes each, newline included; the last newline is the last byte of
    // the file.
    for (size_t at = 4095; at < large.size(); at += 4096) large[at] = '\n';
    m_home.write("proj/large.txt", large);
    // Files were allowed on an earlier run; the folder is given now, through the picker.
    m_home.write(".local/share/app.murmurly.mac/zephyn.json", R"({"files": true, "grants": []})");
    // With confirm false the folder can still be picked, but the later question about changing
    // files is answered no.
    answer_dialogs(false, proj);

    // `seen` and `finished` are declared before the service, so they outlive the callback that
    // uses them by reference. The callback fills the map, and the test body reads it only once the
    // promise is set.
    std::map<std::string, Exchange> seen;
    std::promise<void> finished;
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        // Without a hello the promise stays unset, and the test body fails at its timed wait.
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        if (peer.index() != 1) {
            // The asks belong to the first connection; a later one only keeps the link up.
            peer.serve();
            return;
        }
        Assistant zephyn(peer);

        // No arguments: the folder comes from the picker's answer in the consent file.
        seen["attach"] = zephyn.tool("attach_folder", {});
        std::string grant;
        if (seen["attach"].answer) {
            // Parsing without exceptions gives a discarded value for bad text, which is not an
            // object. The grant then stays empty and the script goes on, leaving the failure to
            // the assertions in the test body.
            json attached = json::parse(text_of(seen["attach"]), nullptr, false);
            if (attached.is_object()) grant = attached["attached"][0].value("grant_id", "");
        }
        ZephynAsk grants;
        // Calling the mutable accessor is what selects this kind of ask; the message itself has no
        // fields to fill in.
        grants.mutable_grants();
        seen["grants"] = zephyn.ask(grants.SerializeAsString());
        seen["list"] = zephyn.tool("list_dir", {{"grant_id", grant}});
        // Upper case on purpose: the file has "needle", so a hit shows that case is ignored.
        seen["search"] = zephyn.tool("search", {{"grant_id", grant}, {"query", "NEEDLE"}});
        seen["read"] = zephyn.tool("read_file", {{"grant_id", grant}, {"path", "notes.txt"}});
        seen["picture"] = zephyn.tool("read_file", {{"grant_id", grant}, {"path", "pic.png"}});
        seen["large"] = zephyn.tool("read_file", {{"grant_id", grant}, {"path", "large.txt"}});
        seen["refused"] = zephyn.tool("write_file", {{"grant_id", grant}, {"path", "new.txt"}, {"content", "new"}});
        // Safe to change at this point because ask() has returned, so the refused write has
        // already had its answer. The same write is then repeated.
        answer_dialogs(true, proj);
        seen["allowed"] = zephyn.tool("write_file", {{"grant_id", grant}, {"path", "new.txt"}, {"content", "new"}});
        seen["copy"] = zephyn.tool("copy", {{"grant_id", grant}, {"from", "notes.txt"}, {"to", "copy.txt"}});
        seen["move"] = zephyn.tool("move", {{"grant_id", grant}, {"from", "copy.txt"}, {"to", "moved.txt"}});
        seen["delete"] = zephyn.tool("delete", {{"grant_id", grant}, {"path", "moved.txt"}});

        // The largest ask there is, in 342 pieces: a write whose ask is exactly 16 MiB.
        ZephynAsk big;
        big.mutable_call()->set_name("write_file");
        // The content goes last and empty, so that it can be reached as argument 2 and grown
        // below.
        for (auto [key, value] : {std::pair{"grant_id", grant}, {"path", "big.txt"}, {"content", ""}}) {
            auto* arg = big.mutable_call()->add_args();
            arg->set_name(key);
            arg->set_string_value(value);
        }
        // The content is filled by the number of bytes still missing. As it grows, the length
        // prefixes of the string, its argument and the call widen to four bytes each, so the total
        // ends a few bytes above 16 MiB.
        auto* content = big.mutable_call()->mutable_args(2)->mutable_string_value();
        while (big.ByteSizeLong() < largest_ask) content->append(largest_ask - big.ByteSizeLong(), 'b');
        // Cutting off the excess lands on exactly 16 MiB, because so small a change leaves the
        // width of the length prefixes as it is.
        content->resize(content->size() - (big.ByteSizeLong() - largest_ask));
        seen["big"] = zephyn.ask(big.SerializeAsString());
        // Overwrites the size of the answer with that of the ask, so the test body can check it
        // after `big` is gone.
        seen["big"].answer_bytes = big.ByteSizeLong();

        // Bad input: a 17th MB, pieces out of order and too long, a pull for a call never made.
        uint64_t call = zephyn.next_call();
        // Only one byte is sent; it is the announced size, one byte over the limit, that has to be
        // refused.
        zephyn.piece(call, 0, "x", largest_ask + 1);
        if (auto up = zephyn.next_up(call)) seen["17th MB"].error = up->error();
        call = zephyn.next_call();
        // The first 50 of 100 bytes are in order and should bring a request for offset 50. The
        // next piece starts at 70 instead, leaving a gap of 20 bytes.
        zephyn.piece(call, 0, std::string(50, 'x'), 100);
        if (auto up = zephyn.next_up(call)) seen["out of order"].nexts.push_back(up->next_offset());
        zephyn.piece(call, 70, std::string(30, 'x'), 100);
        if (auto up = zephyn.next_up(call)) seen["out of order"].error = up->error();
        call = zephyn.next_call();
        // One byte more than a piece may hold, while the announced 100000 bytes are well within
        // the limit for an ask.
        zephyn.piece(call, 0, std::string(piece_bytes + 1, 'x'), 100000);
        if (auto up = zephyn.next_up(call)) seen["too long"].error = up->error();
        zephyn.pull(9999, 0);
        // An entry is made only if a reply comes. Without one, the later lookup creates an empty
        // Exchange and the comparison of its error fails.
        if (auto up = zephyn.next_up(9999)) seen["unknown call"].error = up->error();

        ZephynAsk revoke;
        revoke.mutable_revoke()->set_grant_id(grant);
        seen["revoke"] = zephyn.ask(revoke.SerializeAsString());
        seen["after revoke"] = zephyn.tool("read_file", {{"grant_id", grant}, {"path", "notes.txt"}});
        // Nothing may touch `seen` after this: from here on it belongs to the test body. The
        // connection is still served while the results are checked.
        finished.set_value();
        peer.serve();
    });
    test_support::MessengerBackend backend;
    auto pairing = std::make_shared<test_support::PairingScript>();
    test_support::add_pairing_routes(backend.server(), pairing);
    // The program knows only the backend's address, so its socket upgrade is passed on to the
    // agent service, which has to exist by now to have a port.
    backend.server().pass_upgrades("/api/v1/claude/device/socket", service.port());
    backend.set_main_page(paired_page);
    start(backend);

    auto paired = backend.wait_for_result("paired", page_wait);
    ASSERT_TRUE(paired) << m_program->output();
    // The page reports either "ok" or "err", so a failed pairing shows up here with its message.
    ASSERT_TRUE((*paired).contains("ok")) << paired->dump();
    // Has to come before any look at `seen`. The limit is tripled because the whole script, with
    // its 8 MiB answer and 16 MiB ask, runs within this one wait.
    ASSERT_EQ(finished.get_future().wait_for(test_support::wait_limit * 3), std::future_status::ready)
        << m_program->output();

    // The folder given through the picker, and the grants as the assistant sees them.
    ASSERT_FALSE(failed(seen["attach"])) << text_of(seen["attach"]);
    json attached = json::parse(text_of(seen["attach"]));
    const std::string grant = attached["attached"][0]["grant_id"];
    EXPECT_EQ(attached["attached"][0]["display_path"], "~/proj");
    ASSERT_TRUE(seen["grants"].answer) << seen["grants"].error;
    const auto& views = seen["grants"].answer->grants();
    ASSERT_EQ(views.grants_size(), 1);
    EXPECT_EQ(views.grants(0).id(), grant);
    EXPECT_EQ(views.grants(0).name(), "proj");
    // The grants were asked for before any write was allowed, so the folder is still read-only in
    // this snapshot.
    EXPECT_FALSE(views.grants(0).writable());
    EXPECT_FALSE(views.read_only());

    // Listed, searched, read.
    EXPECT_NE(text_of(seen["list"]).find("notes.txt"), std::string::npos) << text_of(seen["list"]);
    EXPECT_NE(text_of(seen["search"]).find("notes.txt"), std::string::npos) << text_of(seen["search"]);
    EXPECT_EQ(text_of(seen["read"]), "first line\nthe needle is here\n");
    ASSERT_TRUE(seen["picture"].answer);
    const auto& picture_result = seen["picture"].answer->result();
    // Two items are expected for a picture, with the image itself second.
    ASSERT_EQ(picture_result.content_size(), 2) << picture_result.DebugString();
    EXPECT_EQ(picture_result.content(1).image().media_type(), "image/png");
    EXPECT_EQ(picture_result.content(1).image().data(), picture);
    EXPECT_EQ(text_of(seen["large"]), large);
    EXPECT_GT(seen["large"].answer_bytes, large.size());
    // The number of pieces rounded up, less the first, which came without a pull. An answer
    // slightly over 8 MiB takes 171 pieces and so 170 pulls.
    EXPECT_EQ(seen["large"].pulls, (seen["large"].answer_bytes + piece_bytes - 1) / piece_bytes - 1);

    // A write refused, then allowed after the consent; each asked once.
    EXPECT_TRUE(failed(seen["refused"]));
    EXPECT_EQ(text_of(seen["refused"]), "Пользователь не разрешил менять файлы в папке «proj».");
    EXPECT_FALSE(failed(seen["allowed"])) << text_of(seen["allowed"]);
    EXPECT_EQ(test_support::read_file(proj / "new.txt"), "new");
    // concat() adds to the file name without a separator, giving consent.json.asked; it works on a
    // copy, so m_consent keeps its value.
    std::string asked = test_support::read_file(fs::path(m_consent).concat(".asked"));
    size_t write_questions = 0;
    for (size_t at = asked.find("Allow Zephyn to change files in “proj”?"); at != std::string::npos;
         at = asked.find("Allow Zephyn to change files in “proj”?", at + 1))
        ++write_questions;
    // One question for the refused write and one for the allowed write: a refusal is not
    // remembered, while the consent also covers the copy, move, delete and large write that
    // follow.
    EXPECT_EQ(write_questions, 2u) << asked;
    EXPECT_NE(asked.find("A Folder for Zephyn"), std::string::npos) << asked;

    // Copied, moved, deleted to the trash.
    EXPECT_FALSE(failed(seen["copy"])) << text_of(seen["copy"]);
    EXPECT_FALSE(failed(seen["move"])) << text_of(seen["move"]);
    EXPECT_FALSE(failed(seen["delete"])) << text_of(seen["delete"]);
    EXPECT_FALSE(fs::exists(proj / "copy.txt"));
    EXPECT_FALSE(fs::exists(proj / "moved.txt"));
    const fs::path trash = m_home.path() / ".local/share/Trash";
    // The text is that of notes.txt, so it came through the copy, the move and the deletion
    // unchanged.
    EXPECT_EQ(test_support::read_file(trash / "files/moved.txt"), "first line\nthe needle is here\n");
    EXPECT_NE(test_support::read_file(trash / "info/moved.txt.trashinfo").find("Path="), std::string::npos);

    // The 16 MiB ask arrived whole.
    EXPECT_EQ(seen["big"].answer_bytes, largest_ask);
    EXPECT_FALSE(failed(seen["big"])) << text_of(seen["big"]);
    // 16 MiB makes 341 full pieces and a last one of 16384 bytes. The last brings the answer
    // rather than a next offset, so the rounded-down quotient is the right count.
    EXPECT_EQ(seen["big"].nexts.size(), largest_ask / piece_bytes);
    // The file holds only the content, so it is smaller than the ask by the names, the grant id
    // and the framing.
    EXPECT_GT(fs::file_size(proj / "big.txt"), largest_ask - 100);

    // Bad input.
    EXPECT_EQ(seen["17th MB"].error, "too_large");
    // Exactly one offset: the first piece was accepted, and the one after the gap brought an error
    // instead.
    EXPECT_EQ(seen["out of order"].nexts, std::vector<uint64_t>{50});
    EXPECT_EQ(seen["out of order"].error, "bad_ask");
    EXPECT_EQ(seen["too long"].error, "bad_ask");
    EXPECT_EQ(seen["unknown call"].error, "unknown_call");

    // Revoked: the list is empty and the folder no longer reachable.
    ASSERT_TRUE(seen["revoke"].answer) << seen["revoke"].error;
    // The answer to a revoke carries the grants that remain.
    EXPECT_EQ(seen["revoke"].answer->grants().grants_size(), 0);
    EXPECT_TRUE(failed(seen["after revoke"]));
    // The text has no "transport: " prefix, so the refusal came as a tool result over a working
    // link.
    EXPECT_EQ(text_of(seen["after revoke"]), "unknown_grant");

    const std::string kept = test_support::read_file(m_home.path() / ".local/share/app.murmurly.mac/zephyn.json");
    // Compared byte for byte, including the indentation. The permission for files outlives the
    // revoked folder; only the grant is gone.
    EXPECT_EQ(kept, "{\n  \"files\": true,\n  \"grants\": []\n}");
    std::string program_log = log();
    // The log names the folder by its grant id, the same one the assistant received.
    EXPECT_NE(program_log.find("zephyn: a folder given (" + grant + ")"), std::string::npos) << program_log;
    EXPECT_NE(program_log.find("zephyn: changes not allowed in a folder"), std::string::npos);
    EXPECT_NE(program_log.find("zephyn: changes allowed in a folder"), std::string::npos);
}

}  // namespace
