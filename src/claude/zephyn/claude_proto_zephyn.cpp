#include "claude/zephyn/claude_proto_zephyn.hpp"

#include "claude/zephyn/zephyn_grants.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <mutex>

namespace claude_proto_zephyn {
namespace {

struct Registered {
    std::mutex mutex;
    Operations operations;
};

Registered& registered() {
    static auto* instance = new Registered;  // read by answer jobs until the process ends
    return *instance;
}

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

}  // namespace

void set_operations(Operations given) {
    std::lock_guard lock(registered().mutex);
    registered().operations = std::move(given);
}

ZephynAnswer answer_of(const ZephynAsk& ask, const KeepGoing& keep_going) {
    ZephynAnswer answer;
    Operations ops = operations();
    switch (ask.op_case()) {
        case ZephynAsk::kTools: *answer.mutable_tools() = ops.tools ? ops.tools() : ZephynToolList{}; break;
        case ZephynAsk::kCall:
            if (ops.call) *answer.mutable_result() = ops.call(ask.call(), keep_going);
            else if (!keep_going()) *answer.mutable_result() = text_result("stopped", true);
            else *answer.mutable_result() = text_result(fmt::format("Unknown tool: {}", ask.call().name()), true);
            break;
        case ZephynAsk::kGrants: *answer.mutable_grants() = zephyn_grants::list_grants(); break;
        case ZephynAsk::kRevoke:
            (void)zephyn_grants::revoke_grant(ask.revoke().grant_id());
            *answer.mutable_grants() = zephyn_grants::list_grants();
            break;
        case ZephynAsk::OP_NOT_SET: answer.set_error("unknown_op"); break;
    }
    return answer;
}

std::string encode_answer(const ZephynAnswer& answer) {
    std::string bytes(answer.ByteSizeLong(), '\0');
    answer.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

void answer_ask(zephyn_link::AnswerJob job) {
    std::optional<std::string> encoded;
    try {
        auto ask = claude_proto::decode<ZephynAsk>(job.request);
        if (ask) {
            const uint64_t call_id = job.call_id;
            encoded = encode_answer(answer_of(*ask, [call_id] { return zephyn_link::ask_still_wanted(call_id); }));
        }
    } catch (const std::exception& error) {
        lib::log_line(fmt::format("zephyn: an ask failed ({}): answered busy", error.what()));
        zephyn_link::abandon_answer(job);
        return;
    } catch (...) {
        lib::log_line("zephyn: an ask failed: answered busy");
        zephyn_link::abandon_answer(job);
        return;
    }
    zephyn_link::finish_answer(job, std::move(encoded));
}

}  // namespace claude_proto_zephyn
