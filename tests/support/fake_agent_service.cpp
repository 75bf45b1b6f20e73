/*
 * Plays the service's end of the agent link for a test and keeps what arrives. Each accepted
 * connection gets an AgentPeer and runs the test's script on it; its reads go through
 * AgentPeer::read, which passes the frame to record before the script sees it. Connection threads
 * and the test's thread share the lists, counters and status under m_mutex, and m_changed wakes
 * the waits when a frame, an upgrade or the end of a script comes in. The static builders make
 * frames for a script to send, and welcoming gives a ready script that greets and then serves.
 */
#include "support/fake_agent_service.hpp"

namespace test_support {

std::optional<claude_proto::AgentUp> AgentPeer::read() {
    auto bytes = m_connection.read();
    if (!bytes) return std::nullopt;
    claude_proto::AgentUp frame;
    // A failed parse can leave some fields set, so the frame is cleared; it is still recorded and
    // returned, which keeps nullopt for a closed connection.
    if (!frame.ParseFromString(*bytes)) frame.Clear();
    m_service.record(m_index, frame);
    return frame;
}

std::optional<claude_proto::AgentUp> AgentPeer::read_until(claude_proto::AgentUp::FrameCase kind) {
    while (auto frame = read()) {
        // The kind is tested first, so waiting for a heartbeat returns it unanswered.
        if (frame->frame_case() == kind) return frame;
        if (frame->has_heartbeat() && !answer_heartbeat()) return std::nullopt;
    }
    return std::nullopt;
}

bool AgentPeer::answer_heartbeat() {
    claude_proto::AgentDown answer;
    answer.mutable_heartbeat_ack()->set_server_ms(1);
    return send(answer);
}

bool AgentPeer::send(const claude_proto::AgentDown& frame) { return send_bytes(frame.SerializeAsString()); }

bool AgentPeer::send_bytes(std::string_view bytes) { return m_connection.write(bytes); }

void AgentPeer::serve(bool ack) {
    while (auto frame = read()) {
        if (ack && frame->has_heartbeat() && !answer_heartbeat()) return;
    }
}

FakeAgentService::FakeAgentService(Script script, int upgrade_status)
    : m_script(std::move(script)), m_status(upgrade_status) {
    m_server = std::make_unique<WsServer>(
        [this](const WsUpgrade& upgrade) {
            std::lock_guard lock(m_mutex);
            auto found = upgrade.headers.find("authorization");
            // An upgrade without the header adds an empty string, so the list keeps one entry for
            // each upgrade.
            m_authorizations.push_back(found == upgrade.headers.end() ? std::string() : found->second);
            m_changed.notify_all();
            return m_status;
        },
        [this](const WsUpgrade&, WsConnection& connection) {
            int index;
            {
                std::lock_guard lock(m_mutex);
                index = ++m_started;
            }
            AgentPeer peer(*this, connection, index);
            // Run without m_mutex: the script's reads call record, which locks it, and a
            // std::mutex locked twice by one thread deadlocks.
            m_script(peer);
            std::lock_guard lock(m_mutex);
            // Counts scripts that have returned, whichever side closed the connection.
            ++m_ended;
            m_changed.notify_all();
        });
}

// Stopped while the members its callbacks use still exist.
FakeAgentService::~FakeAgentService() { m_server->stop(); }

std::string FakeAgentService::url() const { return m_server->url("/api/v1/claude/device/socket"); }

std::string FakeAgentService::origin() const { return "http://127.0.0.1:" + std::to_string(m_server->port()); }

// Applies to upgrades answered from now on; connections already accepted go on.
void FakeAgentService::set_upgrade_status(int status) {
    std::lock_guard lock(m_mutex);
    m_status = status;
}

std::vector<std::string> FakeAgentService::authorizations() const {
    std::lock_guard lock(m_mutex);
    return m_authorizations;
}

std::vector<FakeAgentService::Received> FakeAgentService::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

size_t FakeAgentService::received_count() const {
    std::lock_guard lock(m_mutex);
    return m_received.size();
}

std::vector<claude_proto::AgentUp> FakeAgentService::received_of(claude_proto::AgentUp::FrameCase kind) const {
    std::vector<claude_proto::AgentUp> frames;
    // Works on the copy from received(), so the lock is not held while filtering.
    for (const auto& each : received())
        if (each.frame.frame_case() == kind) frames.push_back(each.frame);
    return frames;
}

bool FakeAgentService::wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                                std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // done runs with m_mutex held, so it must work from its argument: calling received() from it
    // would deadlock. On timeout the result is what done gives at that moment.
    return m_changed.wait_for(lock, limit, [&] { return done(m_received); });
}

bool FakeAgentService::wait_for_count(claude_proto::AgentUp::FrameCase kind, size_t count,
                                      std::chrono::milliseconds limit) const {
    return wait_for(
        [&](const std::vector<Received>& frames) {
            size_t seen = 0;
            // Counts all frames kept since the start, so to wait for a second heartbeat ask for 2,
            // not for 1 again.
            for (const auto& each : frames) seen += each.frame.frame_case() == kind;
            return seen >= count;
        },
        limit);
}

bool FakeAgentService::wait_for_ended(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_ended >= count; });
}

void FakeAgentService::keep_frames(bool keep) {
    std::lock_guard lock(m_mutex);
    m_keep = keep;
}

void FakeAgentService::record(int connection, claude_proto::AgentUp frame) {
    std::lock_guard lock(m_mutex);
    // With m_keep off the frame is dropped but earlier ones stay, so wait_for_count sees no new
    // frames.
    if (m_keep) m_received.push_back(Received{connection, std::move(frame)});
    m_changed.notify_all();
}

claude_proto::AgentDown FakeAgentService::welcome(uint32_t heartbeat_s, uint32_t max_frame_bytes,
                                                  std::map<uint64_t, uint32_t> resume, bool primary) {
    claude_proto::AgentDown frame;
    auto* welcome = frame.mutable_welcome();
    welcome->set_device_id(42);
    welcome->set_primary(primary);
    welcome->set_heartbeat_s(heartbeat_s);
    // 0 leaves limits out of the message altogether.
    if (max_frame_bytes != 0) welcome->mutable_limits()->set_max_frame_bytes(max_frame_bytes);
    for (const auto& [turn_id, seq] : resume) {
        auto* mark = welcome->add_resume();
        mark->set_turn_id(turn_id);
        mark->set_seq(seq);
    }
    return frame;
}

claude_proto::AgentDown FakeAgentService::bye(uint32_t reason) {
    claude_proto::AgentDown frame;
    frame.mutable_bye()->set_reason(reason);
    return frame;
}

claude_proto::AgentDown FakeAgentService::resume(uint64_t turn, const std::string& session, const std::string& prompt,
                                                 const std::string& url, const std::vector<std::string>& files) {
    claude_proto::AgentDown frame;
    auto* resume = frame.mutable_resume();
    resume->set_turn_id(turn);
    resume->set_session_id(session);
    resume->set_prompt(prompt);
    // Files differ by name only: two names give two attachments with the same url.
    for (const std::string& name : files) {
        auto* file = resume->add_attachments();
        file->set_url(url);
        file->set_name(name);
        file->set_mime("text/plain");
    }
    return frame;
}

claude_proto::AgentDown FakeAgentService::permission_answer(uint64_t turn, const std::string& id,
                                                            const std::string& decision) {
    claude_proto::AgentDown frame;
    auto* answer = frame.mutable_permission_answer();
    answer->set_turn_id(turn);
    answer->set_id(id);
    answer->set_decision(decision);
    return frame;
}

FakeAgentService::Script FakeAgentService::welcoming(claude_proto::AgentDown welcome_frame, bool ack) {
    // Captured by value, since the script runs after this call has returned, and again for each
    // connection.
    return [welcome_frame, ack](AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        if (!peer.send(welcome_frame)) return;
        peer.serve(ack);
    };
}

}  // namespace test_support
