/*
 * Answers four page commands with small values made at the moment of the call. Each handler
 * resolves its call directly, from the context it is handed, from the environment or from
 * constants, and nothing is kept between calls. The objects are ordered_json, so their keys stay
 * in the order in which they are set here.
 */
#include "lib/own_commands.hpp"

#include "lib/invoke.hpp"
#include "platform/shell.hpp"
#include "platform/system.hpp"

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace lib {
namespace {

using shell::Invoke;
using OrderedJson = nlohmann::ordered_json;

OrderedJson app_info(const AppContext& context) {
    OrderedJson info;
    info["name"] = context.product_name;
    info["version"] = context.version;
    info["mode"] = "server_readable";
    // The key itself comes from the shell implementation, so its name changes with the shell that
    // is built in.
    info[std::string(shell::shell_name)] = shell::version_text();
    info["os"] = platform::system::os_name();
    info["arch"] = platform::system::arch();
    return info;
}

// An environment variable as the page sees it: unset, empty or not valid text is null.
OrderedJson env_or_null(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return nullptr;
    // dump throws on a string that is not valid UTF-8. Trying it here turns such a value into
    // null, where the exception would otherwise wait for whoever serializes the answer.
    OrderedJson text = std::string(value);
    try {
        (void)text.dump();
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
    return text;
}

OrderedJson desktop_runtime_config() {
    OrderedJson config;
    // Both keys are set even without a value: with neither variable set the page gets two nulls,
    // not an empty object.
    config["backend"] = env_or_null("QUELLORY_BACKEND");
    config["ws"] = env_or_null("QUELLORY_WS");
    return config;
}

OrderedJson crypto_status() {
    OrderedJson status;
    status["provisioned"] = false;
    status["mode"] = "server_readable";
    status["note"] = "E2E lands in R2; private keys will live host-side, never in the WebView.";
    return status;
}

}  // namespace

void register_own_commands() {
    register_command("ping", {.read = [](const Invoke& invoke) -> ArgumentsRead {
                         // Reading and answering are separate steps: a nonce that cannot be read
                         // ends in its error, and no answering function is made. The nonce is
                         // captured by value, so the answer does not depend on the invoke it was
                         // read from. A nonce of "7" is answered with "pong:7".
                         auto nonce = invoke.text("nonce");
                         if (!nonce) return std::unexpected(nonce.error());
                         return [nonce = *nonce](const AppContext&, const Invoke& call) {
                             call.responder.resolve("pong:" + nonce);
                         };
                     }});
    register_command("app_info", {.read = no_arguments([](const AppContext& context, const Invoke& call) {
                                      call.responder.resolve(app_info(context));
                                  })});
    register_command("desktop_runtime_config", {.read = no_arguments([](const AppContext&, const Invoke& call) {
                                                    call.responder.resolve(desktop_runtime_config());
                                                })});
    register_command(
        "crypto_status",
        {.read = no_arguments([](const AppContext&, const Invoke& call) { call.responder.resolve(crypto_status()); })});
}

}  // namespace lib
