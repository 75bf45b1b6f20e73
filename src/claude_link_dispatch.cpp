// The frame dispatcher of the agent link: what each frame from the service does on this machine.

#include "claude.hpp"
#include "claude_install_proc.hpp"
#include "claude_link_conn.hpp"
#include "claude_run_host.hpp"
#include "claude_settings.hpp"
#include "lib/log.hpp"
#include "utf8.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <sys/random.h>

#include <array>
#include <map>

namespace claude_link_conn {
namespace {

using claude_proto::AgentDown;
using claude_proto::AgentUp;

// Counted in decoded code points rather than bytes: 200 characters of two bytes each keep all 400
// bytes.
constexpr size_t max_title_chars = 200;

// What other parts of the agent host plug into the dispatcher. The one mutex guards every member.
// Readers copy the member out under the lock and call the copy after releasing it, because the
// mutex is not recursive and a callback that reached a setter or post_blocking would otherwise
// deadlock.
struct Slots {
    std::mutex mutex;
    // Keyed by the frame case as an int; a kind that is absent, or stored as an empty function,
    // counts as having no job.
    std::map<int, AskJob> asks;
    std::map<int, FrameHandler> handlers;
    SessionRows rows;
    BlockingPost blocking;
    std::shared_ptr<platform::keep_awake::KeepAwake> keep_awake;
};

Slots& slots() {
    static Slots* instance = new Slots;  // read by pool threads until the process ends
    return *instance;
}

// The refusal of an ask: an answer of the ask's kind with its ask id and "unreadable".
std::optional<AgentUp> refusal_of(const AgentDown& frame) {
    // The first mutable_ call in a case selects that member of the answer's oneof and the second
    // fills the same message, so each refusal carries exactly one answer kind.
    AgentUp up;
    const std::string error = "unreadable";
    switch (frame.frame_case()) {
        case AgentDown::kSessionsAsk:
            up.mutable_sessions_answer()->set_ask_id(frame.sessions_ask().ask_id());
            up.mutable_sessions_answer()->set_error(error);
            break;
        case AgentDown::kSessionAsk:
            up.mutable_session_answer()->set_ask_id(frame.session_ask().ask_id());
            up.mutable_session_answer()->set_error(error);
            break;
        case AgentDown::kConnectorsAsk:
            up.mutable_connectors_answer()->set_ask_id(frame.connectors_ask().ask_id());
            up.mutable_connectors_answer()->set_error(error);
            break;
        case AgentDown::kSessionFork:
            up.mutable_session_fork_answer()->set_ask_id(frame.session_fork().ask_id());
            up.mutable_session_fork_answer()->set_error(error);
            break;
        case AgentDown::kFilesAsk:
            up.mutable_files_answer()->set_ask_id(frame.files_ask().ask_id());
            up.mutable_files_answer()->set_error(error);
            break;
        case AgentDown::kDiffAsk:
            up.mutable_diff_answer()->set_ask_id(frame.diff_ask().ask_id());
            up.mutable_diff_answer()->set_error(error);
            break;
        case AgentDown::kCommandsAsk:
            up.mutable_commands_answer()->set_ask_id(frame.commands_ask().ask_id());
            up.mutable_commands_answer()->set_error(error);
            break;
        case AgentDown::kPathsAsk:
            up.mutable_paths_answer()->set_ask_id(frame.paths_ask().ask_id());
            up.mutable_paths_answer()->set_error(error);
            break;
        case AgentDown::kFileOpen:
            up.mutable_file_open_answer()->set_ask_id(frame.file_open().ask_id());
            up.mutable_file_open_answer()->set_error(error);
            break;
        case AgentDown::kArtifactsAsk:
            up.mutable_artifacts_answer()->set_ask_id(frame.artifacts_ask().ask_id());
            up.mutable_artifacts_answer()->set_error(error);
            break;
        default:
            // Kinds that are not asks have no answer form. The case list here matches the kinds
            // dispatch_frame passes to hand_off_ask, so a new ask kind has to be added in both
            // places.
            return std::nullopt;
    }
    return up;
}

// The number logged is the protobuf field number of the frame's oneof member, as the generated
// case enum uses those values.
void dropped(const AgentDown& frame) {
    lib::log_line(fmt::format("claude link: a frame of kind {} dropped: nothing here answers it",
                              static_cast<int>(frame.frame_case())));
}

// Lowers the ask counter once, however the job ends.
struct AskCount {
    ~AskCount() { ask_counter().fetch_sub(1); }
};

// Finds the job for the ask, claims one of the four places and posts the job to a blocking thread,
// so the caller never waits for the answer. Without a job the frame is only logged; with all
// places taken the ask is refused at once through the same queue.
void hand_off_ask(AgentDown frame, LinkContext& link) {
    AskJob job;
    {
        std::lock_guard lock(slots().mutex);
        if (auto found = slots().asks.find(frame.frame_case()); found != slots().asks.end()) job = found->second;
    }
    // Built before the frame is moved into the posted job, since it needs the ask id. The job gets
    // its own sender and a copy of the limit for the same reason of lifetime: it may still run
    // after `link` is gone.
    std::optional<AgentUp> refusal = refusal_of(frame);
    Sender sender = link.sender();
    if (!job) {
        dropped(frame);
        return;
    }
    // fetch_add returns the count before this ask, so four asks see 0 to 3 and pass, and a fifth
    // sees 4 and takes its increment back below. Adding first and testing the result keeps two
    // callers from both claiming the last place.
    if (ask_counter().fetch_add(1) < max_asks_at_once) {
        uint64_t limit = link.max_frame_bytes;
        post_blocking([job = std::move(job), frame = std::move(frame), sender, limit] {
            // Declared outside the try block, so the place is given back only after the job has
            // returned or thrown. The catch keeps an exception from leaving a pool thread, which
            // would end the process.
            AskCount count;
            try {
                job(frame, sender, limit);
            } catch (...) {
            }
        });
        return;
    }
    ask_counter().fetch_sub(1);
    lib::log_line(fmt::format("claude link: an ask past {} at once: answered unreadable", max_asks_at_once));
    if (refusal) sender.send(std::move(*refusal));
}

// Applies a mode asked for by the service. A switch into bypass is not applied here: it goes to
// the question callback together with answer_bypass, and if no callback is set the mode stays as
// it is and the state is marked changed. An unknown mode is likewise not applied.
void handle_mode(const claude_proto::AgentModeAsk& ask) {
    const std::string& mode = ask.mode();
    if (mode == "bypass" && claude::run_settings().mode != "bypass") {
        if (auto question = claude::bypass_question()) question(claude::answer_bypass);
        else claude_link::mark_state_changed();
        return;
    }
    if (claude::is_link_mode(mode)) claude::set_run_settings(mode, std::nullopt, std::nullopt, std::nullopt);
    else claude_link::mark_state_changed();
}

// Passes on only the values that are present and valid; an absent or rejected one goes on as
// nullopt.
void handle_model(const claude_proto::AgentModelAsk& ask) {
    std::optional<std::string> model;
    if (ask.has_model() && claude::is_model_id(ask.model())) model = ask.model();
    std::optional<std::string> effort;
    std::optional<bool> ultracode;
    if (ask.has_ultracode()) ultracode = ask.ultracode();
    if (ask.has_effort()) {
        // "ultracode" given as an effort turns the flag on, even if the same frame carries
        // ultracode as false, and leaves effort unset. An empty effort is passed on as an empty
        // string, which differs from nullopt.
        if (ask.effort() == "ultracode") ultracode = true;
        else if (ask.effort().empty() || claude::is_effort(ask.effort())) effort = ask.effort();
    }
    claude::set_run_settings(std::nullopt, std::move(model), std::move(effort), ultracode);
}

// Hands the input to the first held host with this turn id, under the hosts lock. A host without
// an input function, or one whose function returns false, counts as not delivered.
void route_to_host(uint64_t turn_id, claude_run_host::HostInput input, bool log_missing) {
    bool delivered = false;
    {
        auto hosts = claude_run_host::lock_hosts();
        for (auto& host : hosts->hosts)
            if (host.turn_id == turn_id) {
                // The input is moved away here, so the loop must stop at the first match.
                delivered = host.input && host.input(std::move(input));
                break;
            }
    }
    if (!delivered && log_missing)
        lib::log_line(fmt::format("claude: an input for turn {}: no turn of it held", turn_id));
}

// The title's words joined by single spaces, at most 200 characters.
std::string clean_title(std::string_view raw) {
    std::string joined;
    size_t at = 0;
    while (at < raw.size()) {
        utf8::Decoded decoded = utf8::decode_at(raw, at);
        if (utf8::is_white_space(decoded.code)) {
            // A space is added only after a word, which drops leading blanks and folds runs: "
            // fix \n the bug " becomes "fix the bug " here, and the pop below takes off the last
            // space.
            if (!joined.empty() && joined.back() != ' ') joined += ' ';
        } else {
            joined.append(raw.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    if (!joined.empty() && joined.back() == ' ') joined.pop_back();
    size_t end = 0;
    // Steps by whole decoded characters, so the cut never falls inside a multi-byte one.
    for (size_t chars = 0; end < joined.size() && chars < max_title_chars; ++chars)
        end += utf8::decode_at(joined, end).length;
    joined.resize(end);
    return joined;
}

// Changes a session's title, pin and keep-awake choice, then answers with its new row. Fields
// absent from the frame keep their value. Each path sends one answer under the ask id: an error or
// a row.
void handle_session_meta(const claude_proto::AgentSessionMeta& meta, LinkContext& link) {
    SessionRows rows;
    {
        std::lock_guard lock(slots().mutex);
        rows = slots().rows;
    }
    AgentUp answer;
    auto* body = answer.mutable_session_meta_answer();
    body->set_ask_id(meta.ask_id());
    const std::string& session_id = meta.session_id();
    if (!rows.known || !rows.known(session_id)) {
        body->set_error("unknown_session");
        link.sender().send(std::move(answer));
        return;
    }
    claude::Meta kept = claude::session_meta(session_id).value_or(claude::Meta{});
    claude::Meta next = kept;
    if (meta.has_title()) next.title = clean_title(meta.title());
    // Pinning a session that is already pinned changes nothing, so it keeps its first pin time.
    if (meta.has_pinned() && meta.pinned() != kept.pinned) {
        next.pinned = meta.pinned();
        next.pin_ms = meta.pinned() ? static_cast<int64_t>(claude_link::now_ms()) : 0;
    }
    claude::change_kept([&](claude::Kept& record) {
        // A record back at its defaults is erased rather than stored, so clearing the title of an
        // unpinned session removes its entry.
        if (next.title.empty() && !next.pinned && next.pin_ms == 0) record.metas.erase(session_id);
        else record.metas[session_id] = next;
    });
    if (meta.has_keep_awake()) {
        claude::change_kept([&](claude::Kept& record) {
            // Erasing before adding keeps the id in the list at most once, however often the
            // choice is sent.
            std::erase(record.awake, session_id);
            if (meta.keep_awake()) record.awake.push_back(session_id);
        });
        // Acts on what claude::keeps_awake reports after the change, not directly on the frame's
        // flag.
        bool keep = claude::keeps_awake(session_id);
        std::unique_ptr<platform::keep_awake::Inhibitor> stopped;
        {
            auto awake = lock_awake();
            // Without an entry for the session only the stored choice changes. start_caffeinate
            // takes the slots mutex while this lock is held, so the awake lock must never be
            // requested by code that holds the slots mutex.
            auto found = awake->sessions.find(session_id);
            if (found != awake->sessions.end()) {
                AwakeEntry& entry = found->second;
                if (keep && !entry.caffeinate) {
                    // A failed start leaves the inhibitor null, so a later request to keep the
                    // machine awake tries again.
                    if (auto child = start_caffeinate(entry.pid)) entry.caffeinate = std::move(*child);
                } else if (!keep && entry.caffeinate) {
                    stopped = std::move(entry.caffeinate);
                }
            }
        }
        // Moved out of the entry first and stopped after the lock is released, so waiting for it
        // to end does not hold up other users of the awake table.
        if (stopped) stopped->kill_and_wait();
    }
    // Built after the changes so that the answer shows them. An error here reports only that the
    // row could not be built; the changes stay in place.
    auto row = rows.row ? rows.row(session_id) : std::unexpected(std::string("unreadable"));
    if (row) *body->mutable_row() = std::move(*row);
    else body->set_error(row.error());
    link.sender().send(std::move(answer));
}

}  // namespace

// Reasons outside 1 to 4, zero included, give 1. None of the results equals go_on (255), so a bye
// always ends the connection loop's dispatching.
uint8_t bye_code(uint32_t reason) {
    switch (reason) {
        case 1: return 5;
        case 2: return 6;
        case 3: return 3;
        case 4: return 2;
        default: return 1;
    }
}

std::atomic<unsigned>& ask_counter() {
    static std::atomic<unsigned> counter{0};
    return counter;
}

// Replaces an earlier job of this kind; an ask already handed off keeps the copy it took.
void set_ask_job(AgentDown::FrameCase kind, AskJob job) {
    std::lock_guard lock(slots().mutex);
    slots().asks[kind] = std::move(job);
}

void set_frame_handler(AgentDown::FrameCase kind, FrameHandler handler) {
    std::lock_guard lock(slots().mutex);
    slots().handlers[kind] = std::move(handler);
}

void set_session_rows(SessionRows rows) {
    std::lock_guard lock(slots().mutex);
    slots().rows = std::move(rows);
}

void set_blocking_post(BlockingPost post) {
    std::lock_guard lock(slots().mutex);
    slots().blocking = std::move(post);
}

// Runs the job through the installed post function, or on the link's own pool, which is created at
// first use and never destroyed, so process exit does not join its threads. The post function is
// called without the slots mutex because it may run the job at once, on this thread.
void post_blocking(std::function<void()> job) {
    BlockingPost post;
    {
        std::lock_guard lock(slots().mutex);
        post = slots().blocking;
    }
    if (post) {
        post(std::move(job));
        return;
    }
    // Enough threads for the four ask jobs and the link's own short jobs.
    static auto* pool = new boost::asio::thread_pool(6);
    boost::asio::post(*pool, std::move(job));
}

// The returned guard owns the lock, so the table stays locked for as long as the caller keeps the
// guard. Keep its scope short, and do not call this again while holding one: the mutex is not
// recursive.
KeepAwakeGuard lock_awake() {
    static std::mutex mutex;
    static KeepAwake awake;
    return KeepAwakeGuard(mutex, awake);
}

void use_keep_awake(std::shared_ptr<platform::keep_awake::KeepAwake> layer) {
    std::lock_guard lock(slots().mutex);
    slots().keep_awake = std::move(layer);
}

std::expected<std::unique_ptr<platform::keep_awake::Inhibitor>, std::string> start_caffeinate(uint32_t pid) {
    // The shared copy keeps the layer alive through start(), even if use_keep_awake replaces it
    // meanwhile.
    std::shared_ptr<platform::keep_awake::KeepAwake> layer;
    {
        std::lock_guard lock(slots().mutex);
        layer = slots().keep_awake;
    }
    if (!layer) layer = platform::keep_awake::system_keep_awake();
    auto child = layer->start(pid);
    lib::log_line(fmt::format("claude: the Mac kept awake for a session's turn ({})",
                              child ? "caffeinate" : "caffeinate did not start"));
    return child;
}

std::string new_session_id() {
    std::array<unsigned char, 16> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        uint64_t now = claude_link::now_ms();
        for (int half = 0; half < 2; ++half)
            for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    }
    // Sets the version digit to 4 and keeps the low four bits: 0xAB becomes 0x4B.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b: 0xFF becomes
    // 0xBF.
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    std::string id;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes, which is
        // 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += fmt::format("{:02x}", bytes[i]);
    }
    return id;
}

std::optional<claude_run::StopNotifier> admit_run(uint64_t turn_id, const std::string& session_id,
                                                  claude_run::FailureTarget target) {
    {
        // The checks and the insertion share one lock, so two starts cannot both take the last
        // place or the same session.
        auto turns = claude_run::lock_turns();
        auto& list = turns->turns;
        // Tested before the refusals: a repeated start frame would also match its own session
        // below, and would then be booked as a failure of a turn that is still running.
        if (std::any_of(list.begin(), list.end(), [&](const auto& turn) { return turn.turn_id == turn_id; }))
            return std::nullopt;
        // With three turns listed a fourth is refused, whatever its session.
        bool full = list.size() >= max_running_turns;
        bool same = std::any_of(list.begin(), list.end(), [&](const auto& turn) { return turn.session_id == session_id; });
        if (!full && !same) {
            // The list and the caller share this notifier, which is how a stop raised through the
            // list can reach the turn's task.
            auto stop = std::make_shared<kick::Kick>();
            list.push_back(claude_run::RunningTurn{session_id, stop, turn_id});
            return stop;
        }
    }
    // Reached only by a refusal, and after the turns lock is released, so the booking never runs
    // under it.
    claude_run::book_turn_failure(target, refused_turn_code, std::string(refused_turn_text));
    return std::nullopt;
}

uint8_t dispatch_frame(AgentDown frame, SteadyTime& last_heard, LinkContext& link, WatchContext& watch) {
    switch (frame.frame_case()) {
        case AgentDown::kWelcome:
            return go_on;
        case AgentDown::kHeartbeatAck: {
            // The heartbeat answer is the only frame that refreshes last_heard in this function.
            last_heard = std::chrono::steady_clock::now();
            auto state = claude_link::lock_link();
            claude_link::prune_book(*state);
            return go_on;
        }
        case AgentDown::kTurnStart: {
            // The id and target are taken before the turn message is moved into the task.
            uint64_t turn_id = frame.turn_start().turn_id();
            claude_run::FailureTarget target{turn_id, 0};
            if (auto stop = admit_run(turn_id, frame.turn_start().session_id(), target))
                claude_run::start_turn_task(std::move(*frame.mutable_turn_start()), *stop, target);
            return go_on;
        }
        case AgentDown::kTurnCancel: {
            // Reasons above 4 are passed on as 0, so a 9 from the service becomes 0 while 4 stays
            // 4.
            uint32_t reason = frame.turn_cancel().reason();
            claude_run::stop_turn(frame.turn_cancel().turn_id(), reason > 4 ? 0 : reason);
            return go_on;
        }
        case AgentDown::kRole:
            // exchange returns the former value, so the status is posted only when the role really
            // changes.
            if (claude_link::primary_flag().exchange(frame.role().primary()) != frame.role().primary())
                claude_install_proc::post_status();
            return go_on;
        case AgentDown::kBye:
            return bye_code(frame.bye().reason());
        case AgentDown::kResume: {
            auto& resume = *frame.mutable_resume();
            // An empty session id asks for a new session. Noted before the id is filled in,
            // because afterwards the two cases look alike and the task is told which one it has.
            bool fresh = resume.session_id().empty();
            // The id must exist before admission, which compares it with the running sessions and
            // stores it in the turn list.
            if (fresh) resume.set_session_id(new_session_id());
            claude_run::FailureTarget target{resume.turn_id(), 0};
            if (auto stop = admit_run(resume.turn_id(), resume.session_id(), target))
                claude_run::start_resume_task(std::move(resume), *stop, target, fresh);
            return go_on;
        }
        case AgentDown::kModeAsk:
            handle_mode(frame.mode_ask());
            return go_on;
        case AgentDown::kModelAsk:
            handle_model(frame.model_ask());
            return go_on;
        case AgentDown::kInput: {
            claude_run_host::MoreInput input;
            input.text = frame.input().text();
            input.attachments.assign(frame.input().attachments().begin(), frame.input().attachments().end());
            // An input that finds no host is logged, while a permission answer that finds none is
            // dropped without a line.
            route_to_host(frame.input().turn_id(), std::move(input), true);
            return go_on;
        }
        case AgentDown::kPermissionAnswer:
            route_to_host(frame.permission_answer().turn_id(),
                          claude_run_host::PermissionAnswer{frame.permission_answer().id(),
                                                            frame.permission_answer().decision()},
                          false);
            return go_on;
        case AgentDown::kSessionMeta:
            handle_session_meta(frame.session_meta(), link);
            return go_on;
        case AgentDown::kSessionsAsk:
        case AgentDown::kSessionAsk:
        case AgentDown::kConnectorsAsk:
        case AgentDown::kSessionFork:
        case AgentDown::kFilesAsk:
        case AgentDown::kDiffAsk:
        case AgentDown::kCommandsAsk:
        case AgentDown::kPathsAsk:
        case AgentDown::kFileOpen:
        case AgentDown::kArtifactsAsk:
            hand_off_ask(std::move(frame), link);
            return go_on;
        case AgentDown::kSessionWatch:
        case AgentDown::kFileAsk:
        case AgentDown::kZephyn: {
            FrameHandler handler;
            {
                std::lock_guard lock(slots().mutex);
                if (auto found = slots().handlers.find(frame.frame_case()); found != slots().handlers.end())
                    handler = found->second;
            }
            // Runs on the caller's thread, with the connection's own contexts passed by reference,
            // unlike the asks above, which go to a blocking thread.
            if (handler) handler(frame, link, watch);
            else dropped(frame);
            return go_on;
        }
        // An empty frame, or one whose kind this build's protocol does not know, parses as not
        // set; it is ignored and the connection goes on.
        case AgentDown::FRAME_NOT_SET:
            return go_on;
    }
    return go_on;
}

}  // namespace claude_link_conn
