/*
 * Turns failures, including the exception in flight, into one line of text and passes it to an
 * installed sink, or to standard error while none is set. One atomic pointer is the only shared
 * state.
 */
#include "platform/failures.hpp"

#include <atomic>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

namespace platform::failures {
namespace {

std::atomic<Sink> g_sink{nullptr};

}  // namespace

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

std::string current_text() {
    std::exception_ptr current = std::current_exception();
    if (!current) return "no exception";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "an exception of no standard type";
    }
}

void report(std::string_view line) {
    // The acquire pairs with the release in `set_sink`, so whatever was written before installing
    // the sink is visible here.
    if (Sink sink = g_sink.load(std::memory_order_acquire)) {
        sink(line);
        return;
    }
    // The precision bounds the print, since a string_view need not end in NUL.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void report_current(std::string_view where) { report(fmt::format("{}: {}", where, current_text())); }

}  // namespace platform::failures
