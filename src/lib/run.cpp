#include "lib/run.hpp"

#include "lib/app_look.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/moved.hpp"
#include "lib/own_commands.hpp"
#include "lib/page_scripts.hpp"
#include "lib/setup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <fmt/format.h>

namespace lib {
namespace {

// The configuration is large and built recursively; it gets the stack it has always had.
constexpr size_t context_stack_bytes = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<AppContext> context;
    bool failed = false;
};

void* build_context_entry(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    pthread_setname_np(pthread_self(), "build-context");
    try {
        job->context = context_thread_body();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

shell::Plugin named(std::string name, std::string_view script, const PluginFiller& fill) {
    shell::Plugin plugin;
    plugin.name = std::move(name);
    plugin.init_script = std::string(page_script(script));
    // The page look is the application's own plugin.
    if (plugin.name == "murmurly-look") plugin.setup = [](shell::App& app) { return app_look::setup(app); };
    if (fill) fill(plugin);
    return plugin;
}

}  // namespace

AppContext build_app_context_on_thread() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, build_context_entry, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the generated context panicked during creation\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

AppContext context_thread_body() { return build_app_context(); }

void register_plugins(shell::Builder& builder, const AppContext& context, const PluginFiller& fill) {
    // The menu commands answer here once the menus exist.
    builder.menu_event_handler([](shell::App&, const std::string&) {});
    builder.dialog_facility();
    builder.updater_facility(
        {context.updater.endpoints, context.updater.pubkey, context.updater.require_signed_version});
    // The order matters: setup hooks run in it (the update thread before the agent link, the notification
    // delegate before the agent plugin). Six of them carry a page bridge script of their own; each owner
    // fills the hooks.
    builder.plugin(named("murmurly-updates", "", fill));
    builder.plugin(named("murmurly-sso", "", fill));
    builder.plugin(named("murmurly-lifecycle", "", fill));
    builder.plugin(named("murmurly-notify", "notify", fill));
    builder.plugin(named("murmurly-titlebar", "titlebar", fill));
    builder.plugin(named("murmurly-push", "push", fill));
    builder.plugin(named("murmurly-claude", "claude", fill));
    builder.plugin(named("murmurly-screen-control", "screen_control", fill));
    builder.plugin(named("murmurly-look", "look", fill));
}

int run(const PluginFiller& fill) {
    move_previous_data_once();
    AppContext context = build_app_context_on_thread();
    set_app_context(context);

    register_own_commands();
    shell::Builder builder;
    register_plugins(builder, context, fill);
    builder.setup([](shell::App& app) { return setup(app); });
    builder.invoke_handler(invoke_handler);

    auto app = builder.build({context.identifier, context.product_name, context.version});
    if (!app) panic(fmt::format("error while running the Quellory desktop shell: {}", app.error()));
    return (*app)->run();
}

}  // namespace lib
