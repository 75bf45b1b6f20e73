/*
 * Turns encoded tool asks into encoded answers. answer_ask decodes the request, answer_of picks
 * the branch for its operation, and the result goes back through zephyn_link. Listing and calling
 * tools go through a replaceable set of operations, which tool_operations builds and
 * set_operations installs; grant asks go directly to zephyn_grants. Until operations are
 * installed, the tool list is empty and calls get an error result.
 */
#include "claude/zephyn/claude_proto_zephyn.hpp"

#include "claude/zephyn/zephyn_files.hpp"
#include "claude/zephyn/zephyn_grants.hpp"
#include "claude/zephyn/zephyn_tools.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <mutex>

namespace claude_proto_zephyn {
namespace {

// The mutex guards the operations beside it, which set_operations may replace while asks are being
// answered.
struct Registered {
    std::mutex mutex;
    Operations operations;
};

Registered& registered() {
    static auto* instance = new Registered;  // read by answer jobs until the process ends
    return *instance;
}

// Returns a copy, so the lock is free again before an operation runs. A tool call that waits for
// the person does not block set_operations or other asks.
Operations operations() {
    std::lock_guard lock(registered().mutex);
    return registered().operations;
}

ZephynToolResult text_result(std::string text, bool is_error) {
    ZephynToolResult result;
    result.add_content()->set_text(std::move(text));
    result.set_is_error(is_error);
    return result;
}

// The person's side of a tool call: the grants' folder picker and write consent.
class GrantsAsker final : public zephyn_tools::ConsentAsker {
public:
    std::optional<zephyn_scope::KeptGrant> attach_folder() override { return zephyn_grants::grant_folder(); }
    bool ask_write_consent(const std::string& grant_name, const std::string& display_path) override {
        return zephyn_grants::ask_write_consent(grant_name, display_path);
    }
};

// An argument sent without a value is kept under its name as monostate rather than dropped, so the
// tool code can tell it from one that was not sent.
std::vector<zephyn_tools::Arg> call_args(const ZephynToolCall& call) {
    std::vector<zephyn_tools::Arg> args;
    args.reserve(call.args_size());
    for (const ZephynArg& arg : call.args()) {
        zephyn_tools::Arg item{arg.name(), std::monostate{}};
        switch (arg.value_case()) {
            case ZephynArg::kStringValue: item.value = arg.string_value(); break;
            case ZephynArg::kIntegerValue: item.value = arg.integer_value(); break;
            case ZephynArg::kBooleanValue: item.value = arg.boolean_value(); break;
            case ZephynArg::VALUE_NOT_SET: break;
        }
        args.push_back(std::move(item));
    }
    return args;
}

// Keeps the order of the items. Whatever is not text is taken as an image, and std::get would
// throw if the variant held anything else.
ZephynToolResult tool_result(const zephyn_tools::Content& content) {
    ZephynToolResult result;
    for (const zephyn_files::ContentItem& item : content.items) {
        ZephynContent* out = result.add_content();
        if (const auto* text = std::get_if<std::string>(&item)) {
            out->set_text(*text);
        } else {
            const auto& image = std::get<zephyn_files::Image>(item);
            out->mutable_image()->set_media_type(image.media_type);
            out->mutable_image()->set_data(image.data);
        }
    }
    result.set_is_error(content.is_error);
    return result;
}

}  // namespace

ZephynToolList tool_list() {
    ZephynToolList list;
    for (const zephyn_tools::Tool& tool : zephyn_tools::catalogue()) {
        ZephynTool* out = list.add_tools();
        out->set_name(std::string(tool.name));
        out->set_description(std::string(tool.description));
        out->set_read_only(tool.read_only);
        for (const zephyn_tools::ToolArg& arg : tool.args) {
            ZephynToolArg* a = out->add_args();
            a->set_name(std::string(arg.name));
            a->set_description(std::string(arg.description));
            a->set_type(std::string(zephyn_tools::type_word(arg.type)));
            a->set_required(arg.required);
            // A default is set only when the catalogue holds one of these three types. Otherwise
            // the field stays unset, which a client can tell apart from an empty string, 0 or
            // false.
            if (const auto* text = std::get_if<std::string_view>(&arg.default_value))
                a->set_default_string(std::string(*text));
            else if (const auto* number = std::get_if<int64_t>(&arg.default_value)) a->set_default_integer(*number);
            else if (const auto* flag = std::get_if<bool>(&arg.default_value)) a->set_default_boolean(*flag);
        }
    }
    return list;
}

// Binds the catalogue and run_call to the wire messages. What run_call needs from outside is
// passed in through the seams: the person's consent, the check for a stopped call, saving, and the
// trash.
Operations tool_operations() {
    Operations operations;
    operations.tools = [] { return tool_list(); };
    operations.call = [](const ZephynToolCall& call, const KeepGoing& keep_going) {
        // Lives on the stack while the seams hold only its address, so nothing may keep the seams
        // after run_call returns.
        GrantsAsker asker;
        zephyn_tools::CallSeams seams;
        seams.asker = &asker;
        seams.still_wanted = keep_going;
        seams.save = [](const zephyn_scope::ZephynState& state) { zephyn_scope::save_grants(state); };
        seams.trash = zephyn_files::home_trash();
        return tool_result(zephyn_tools::run_call(call.name(), call_args(call), seams));
    };
    return operations;
}

// Asks already running finish with the copy they took; later ones see the new set.
void set_operations(Operations given) {
    std::lock_guard lock(registered().mutex);
    registered().operations = std::move(given);
}

// Fills exactly one part of the answer. An ask with no operation set gets the error "unknown_op".
ZephynAnswer answer_of(const ZephynAsk& ask, const KeepGoing& keep_going) {
    ZephynAnswer answer;
    Operations ops = operations();
    switch (ask.op_case()) {
        case ZephynAsk::kTools: *answer.mutable_tools() = ops.tools ? ops.tools() : ZephynToolList{}; break;
        case ZephynAsk::kCall:
            // Without a call operation, a call that is no longer wanted is answered "stopped" and
            // any other one names the unknown tool. Both are results flagged as errors, not a
            // failure of the ask.
            if (ops.call) *answer.mutable_result() = ops.call(ask.call(), keep_going);
            else if (!keep_going()) *answer.mutable_result() = text_result("stopped", true);
            else *answer.mutable_result() = text_result(fmt::format("Unknown tool: {}", ask.call().name()), true);
            break;
        case ZephynAsk::kGrants: *answer.mutable_grants() = zephyn_grants::list_grants(); break;
        // The outcome of the revoke is ignored: the answer is the list read afterwards, so the
        // client sees which grants remain.
        case ZephynAsk::kRevoke:
            (void)zephyn_grants::revoke_grant(ask.revoke().grant_id());
            *answer.mutable_grants() = zephyn_grants::list_grants();
            break;
        case ZephynAsk::OP_NOT_SET: answer.set_error("unknown_op"); break;
    }
    return answer;
}

// The buffer is sized first, so the message is written exactly once with no spare bytes at the
// end.
std::string encode_answer(const ZephynAnswer& answer) {
    std::string bytes(answer.ByteSizeLong(), '\0');
    answer.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// Each job is passed to either finish_answer or abandon_answer, not both, which is why the
// handlers return. A request that does not decode is no exception: it reaches finish_answer with
// an empty optional.
void answer_ask(zephyn_link::AnswerJob job) {
    std::optional<std::string> encoded;
    try {
        auto ask = claude_proto::decode<ZephynAsk>(job.request);
        if (ask) {
            // Copied so that the check handed to the tools holds the id itself and no reference to
            // the job.
            const uint64_t call_id = job.call_id;
            encoded = encode_answer(answer_of(*ask, [call_id] { return zephyn_link::ask_still_wanted(call_id); }));
        }
    } catch (const std::exception& error) {
        lib::log_line(fmt::format("zephyn: an ask failed ({}): answered busy", error.what()));
        zephyn_link::abandon_answer(job);
        return;
    } catch (...) {
        // Catches what does not derive from std::exception, so that such a throw also abandons the
        // job instead of leaving it unanswered.
        lib::log_line("zephyn: an ask failed: answered busy");
        zephyn_link::abandon_answer(job);
        return;
    }
    zephyn_link::finish_answer(job, std::move(encoded));
}

}  // namespace claude_proto_zephyn
