#include "lib/run.hpp"

#include "lib/log.hpp"
#include "lib/moved.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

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
        job->context = build_app_context();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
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

int run() {
    move_previous_data_once();
    AppContext context = build_app_context_on_thread();
    (void)context;
    return 0;
}

}  // namespace lib
