#pragma once
// A fake agent service on loopback: a WebSocket server that speaks the link's frames (AgentUp in,
// AgentDown out), scripted per test. Each connection runs the test's script on a thread of its own;
// every frame received on any connection is recorded, and tests wait for what they expect.

#include "claude/proto/claude_proto.hpp"
#include "support/waits.hpp"
#include "support/ws_server.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class FakeAgentService;

// One connection as a script sees it.
class AgentPeer {
public:
    AgentPeer(FakeAgentService& service, WsConnection& connection, int index)
        : m_service(service), m_connection(connection), m_index(index) {}

    int index() const { return m_index; }  // 1 for the first connection
    // The next frame from the Mac (recorded), or nullopt when it closed. Undecodable bytes read as an
    // empty AgentUp.
    std::optional<claude_proto::AgentUp> read();
    // Reads until a frame of that kind (recorded on the way); nullopt when the Mac closed first. Heartbeats
    // passed over are answered, as a service does: a script that waits on the program's answer is not a
    // silent service, however long the answer takes on a busy machine.
    std::optional<claude_proto::AgentUp> read_until(claude_proto::AgentUp::FrameCase kind);
    bool send(const claude_proto::AgentDown& frame);
    bool send_bytes(std::string_view bytes);
    void send_raw(std::string_view bytes) { m_connection.write_raw(bytes); }
    void close() { m_connection.close(); }
    void drop() { m_connection.drop(); }
    // Reads on until the Mac closes, answering heartbeats when `ack`.
    void serve(bool ack = true);

private:
    bool answer_heartbeat();

    FakeAgentService& m_service;
    WsConnection& m_connection;
    int m_index;
};

class FakeAgentService {
public:
    using Script = std::function<void(AgentPeer&)>;

    // `upgrade_status`: 101 accepts, another status refuses with it, 0 never answers.
    explicit FakeAgentService(Script script, int upgrade_status = 101);
    ~FakeAgentService();

    // The link URL of this service.
    std::string url() const;
    // The backend origin whose link URL this is ("http://127.0.0.1:<port>").
    std::string origin() const;
    uint16_t port() const { return m_server->port(); }
    int connections() const { return m_server->connections(); }
    void set_upgrade_status(int status);

    // The Authorization header of each upgrade, in order.
    std::vector<std::string> authorizations() const;
    // Every frame received so far, in order, with the connection it came on.
    struct Received {
        int connection = 0;
        claude_proto::AgentUp frame;
    };
    std::vector<Received> received() const;
    size_t received_count() const;
    std::vector<claude_proto::AgentUp> received_of(claude_proto::AgentUp::FrameCase kind) const;
    // Waits until `done` holds for the frames received, at most `limit`.
    bool wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                  std::chrono::milliseconds limit = wait_limit) const;
    bool wait_for_count(claude_proto::AgentUp::FrameCase kind, size_t count,
                        std::chrono::milliseconds limit = wait_limit) const;
    // Waits until `count` connections have ended.
    bool wait_for_ended(int count, std::chrono::milliseconds limit = wait_limit) const;

    void stop() { m_server->stop(); }
    // Whether the frames received are kept for received() and the waits (they are by default); a long run
    // that keeps none holds no more memory at its end than at its start.
    void keep_frames(bool keep);

    // A welcome with the given heartbeat period, frame limit and resume marks.
    static claude_proto::AgentDown welcome(uint32_t heartbeat_s = 15, uint32_t max_frame_bytes = 0,
                                           std::map<uint64_t, uint32_t> resume = {}, bool primary = false);
    static claude_proto::AgentDown bye(uint32_t reason);
    // The resume of `session` as turn `turn` with `prompt`, carrying a text file of each of `files` from `url`.
    static claude_proto::AgentDown resume(uint64_t turn, const std::string& session, const std::string& prompt,
                                          const std::string& url = "", const std::vector<std::string>& files = {});
    // The answer to a permission ask `id` of turn `turn` ("allow" or "deny").
    static claude_proto::AgentDown permission_answer(uint64_t turn, const std::string& id, const std::string& decision);
    // Reads the hello, welcomes, then serves with heartbeat acks.
    static Script welcoming(claude_proto::AgentDown welcome_frame = welcome(), bool ack = true);

private:
    friend class AgentPeer;
    void record(int connection, claude_proto::AgentUp frame);

    Script m_script;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Received> m_received;
    std::vector<std::string> m_authorizations;
    int m_status;
    bool m_keep = true;
    int m_started = 0;
    int m_ended = 0;
    std::unique_ptr<WsServer> m_server;
};

}  // namespace test_support
