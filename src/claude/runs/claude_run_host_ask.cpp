/*
 * Carries permission asks from the CLI's output to the turn book and the decisions back to its
 * input, and closes a held turn. A line that permission_request recognises goes to take_ask, which
 * books it and adds it to the turn's open asks; answer_permission removes it, writes the reply and
 * books the decision. earliest_expiry reads the same list for the host's timer. deny_pending_asks
 * consumes the held turn, and its order matters: open asks, keep-awake, host entry, terminal
 * entry, then the done signal.
 */
#include "claude/runs/claude_run_host_ask.hpp"

#include "claude/link/claude_link_awake.hpp"
#include "claude/runs/claude_run_end_report.hpp"
#include "claude/runs/claude_run_host_work.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace claude_run_host_ask {
namespace {

using claude_run_host_task::Clock;
using claude_run_host_task::HeldTurn;
using claude_run_host_task::PermissionAsk;

std::optional<claude_sessions_events_line::JsonView> member(std::optional<claude_sessions_events_line::JsonView> value,
                                                            std::string_view name) {
    return claude_stream::at(value, {name});
}

}  // namespace

std::optional<nlohmann::json> permission_request(std::string_view line) {
    // A cheap screen that spares most lines a full parse. The words may also stand inside ordinary
    // text, so the parsed type and subtype decide.
    if (line.find("\"can_use_tool\"") == std::string_view::npos) return std::nullopt;
    // The false turns exceptions off: a malformed line gives a discarded value, which is not an
    // object.
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    auto type = parsed.find("type");
    if (type == parsed.end() || *type != "control_request") return std::nullopt;
    auto request = parsed.find("request");
    if (request == parsed.end() || !request->is_object()) return std::nullopt;
    auto subtype = request->find("subtype");
    if (subtype == request->end() || *subtype != "can_use_tool") return std::nullopt;
    return parsed;
}

void take_ask(HeldTurn& held, const nlohmann::json& request, std::string_view raw_line,
              std::chrono::milliseconds expiry) {
    // The request must be one that permission_request accepted: operator[] on a const json needs
    // the key to exist. That is why the optional fields are tested with contains first.
    const nlohmann::json& body = request["request"];
    std::string request_id = request.contains("request_id") && request["request_id"].is_string()
                                 ? request["request_id"].get<std::string>()
                                 : std::string();
    std::string tool = body.contains("tool_name") && body["tool_name"].is_string()
                           ? body["tool_name"].get<std::string>()
                           : std::string("Tool");

    // The texts come from the line as the transcripts' readers see it.
    std::optional<claude_sessions_events_line::JsonView> input;
    std::optional<claude_sessions_events_line::JsonView> offered;
    // Parsed a second time because the text helpers take a JsonView. If this parse fails, both
    // views stay empty and the texts are made without an input.
    auto parsed = held.stream.parser->parse(raw_line.data(), raw_line.size());
    if (!parsed.error()) {
        std::optional<claude_sessions_events_line::JsonView> root = parsed.value();
        input = member(member(root, "request"), "input");
        offered = member(member(root, "request"), "description");
    }
    std::optional<std::string_view> first_string;
    // The first string in field order is kept for the summary: {"timeout":5,"command":"ls"} gives
    // "ls".
    if (input && input->is_object())
        for (auto field : input->get_object())
            if (field.value.is_string()) {
                first_string = std::string_view(field.value.get_string().value());
                break;
            }
    std::string summary = claude_sessions_events_text::summarize_tool_call(tool, input, first_string, held.stream.home);
    std::string description;
    if (offered && offered->is_string())
        description = claude_sessions_events_text::one_line_text(std::string_view(offered->get_string().value()));
    // Also covers an offered description that was empty once made one line.
    if (description.empty()) description = claude_sessions_events_text::tool_description_or(input, summary);
    std::string command = claude_sessions_events_text::bash_command_text(input).text;

    claude_proto::AgentTurnEvent event;
    auto* ask = event.mutable_ask();
    ask->set_id(request_id);
    ask->set_tool(tool);
    ask->set_description(description);
    ask->set_command(command);
    claude_link_book::book_next(held.turn->seq, std::move(event));

    PermissionAsk kept;
    kept.request_id = std::move(request_id);
    // Kept as it came, because an allowing answer sends it back as updatedInput. A missing field
    // is kept as JSON null.
    kept.input = body.contains("input") ? body["input"] : nlohmann::json();
    kept.permission_suggestions =
        body.contains("permission_suggestions") ? body["permission_suggestions"] : nlohmann::json();
    kept.expires = Clock::now() + expiry;
    held.asks.push_back(std::move(kept));
}

// Unknown words become "deny", just as the last branch of answer_line denies them, so the service
// hears the same decision as the CLI.
std::string booked_decision(std::string_view decision) {
    if (decision == "allow_always" || decision == "allow") return std::string(decision);
    return "deny";
}

std::string answer_line(const PermissionAsk& ask, std::string_view decision) {
    nlohmann::json chosen;
    // Differs from a plain allow only in returning the CLI's own suggestions as permission
    // updates.
    if (decision == "allow_always")
        chosen = {
            {"behavior", "allow"}, {"updatedInput", ask.input}, {"updatedPermissions", ask.permission_suggestions}};
    else if (decision == "allow") chosen = {{"behavior", "allow"}, {"updatedInput", ask.input}};
    else chosen = {{"behavior", "deny"}, {"message", denial_message}};
    nlohmann::json response = {{"request_id", ask.request_id}, {"response", std::move(chosen)}, {"subtype", "success"}};
    return claude_run_host_work::json_line({{"response", std::move(response)}, {"type", "control_response"}});
}

claude_proto::AgentTurnEvent answered_event(const std::string& id, const std::string& decision) {
    claude_proto::AgentTurnEvent event;
    event.mutable_decision()->set_id(id);
    event.mutable_decision()->set_decision(decision);
    return event;
}

// A pipe may take only part of the line, so the loop drops what was written and goes on. The
// calling thread must have SIGPIPE blocked.
bool write_line(int fd, std::string_view line) {
    // The host thread blocks SIGPIPE: a CLI that closed its input makes the write fail, nothing more.
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A blocked SIGPIPE stays pending after the failed write. It is taken off here with a
            // zero timeout, so that it cannot strike if the signal is unblocked later; the loop
            // ends when none is pending.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            timespec none{0, 0};
            while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
            }
            return false;
        }
        line.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void answer_permission(HeldTurn& held, int stdin_fd, const std::string& id, const std::string& decision) {
    auto found = std::find_if(held.asks.begin(), held.asks.end(),
                              [&](const PermissionAsk& ask) { return ask.request_id == id; });
    // An ask that was answered or has expired is no longer in the list, so a late second answer
    // writes and books nothing.
    if (found == held.asks.end()) return;
    // Moved out before the erase, which invalidates `found`; the reply and the entry still need
    // its fields.
    PermissionAsk ask = std::move(*found);
    held.asks.erase(found);
    (void)write_line(stdin_fd, answer_line(ask, decision));
    claude_link_book::book_next(held.turn->seq, answered_event(ask.request_id, booked_decision(decision)));
    // The time spent waiting for the decision must not count as the CLI's silence.
    held.idle_deadline = Clock::now() + held.turn->idle;
}

std::optional<Clock::time_point> earliest_expiry(const HeldTurn& held) {
    std::optional<Clock::time_point> earliest;
    for (const auto& ask : held.asks)
        if (!earliest || ask.expires < *earliest) earliest = ask.expires;
    return earliest;
}

void deny_pending_asks(HeldTurn held, const std::string& stderr_text, const claude_run_end::RunHow& finish,
                       uint64_t host_id) {
    // Stays valid to the end of the function because `held`, taken by value, shares ownership of
    // the turn.
    claude_run_host_task::HostTurn& turn = *held.turn;
    for (const auto& ask : held.asks) claude_link_book::book_next(turn.seq, answered_event(ask.request_id, "deny"));
    held.asks.clear();

    // The inhibitor is moved out under the table's lock and stopped after the lock is released, so
    // other users of the table do not wait for it to end.
    std::unique_ptr<platform::keep_awake::Inhibitor> awake;
    {
        auto table = claude_link_awake::lock_awake();
        auto found = table->sessions.find(turn.session_id);
        if (found != table->sessions.end()) {
            awake = std::move(found->second.caffeinate);
            table->sessions.erase(found);
        }
    }
    if (awake) awake->kill_and_wait();

    // A recorded stop outweighs how the process ended: a cancelled turn whose CLI then finished
    // normally is still reported as cancelled.
    claude_run_end::RunHow how = finish;
    if (held.stop) {
        if (held.stop->kind == claude_run_host_task::StopReason::Kind::Cancel)
            how = claude_run_end::RunHow::cancelled();
        else how = claude_run_end::RunHow::timed_out(held.stop->word);
    }
    // The host clears stream.result at each line it parses, so the last result seen is put back
    // for report_end.
    held.stream.result = held.result;
    // Free before the end is booked: the service may send the session's next turn as soon as it reads the end.
    claude_run_host::release_host(host_id, false);
    claude_run_end_report::report_end(held.stream, stderr_text, how, turn.session_id, turn.seq);
    // Comes last, so whoever waits on the turn finds its terminal entry already booked.
    turn.fire_done();
}

}  // namespace claude_run_host_ask
