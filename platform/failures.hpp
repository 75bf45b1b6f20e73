#pragma once
// Failures that the platform layer drops where it must (an exception that may not cross a C callback or
// end a thread) still get told: to the application's log, which the application hands in once it has
// one, and to standard error before that. Any thread.

#include <string>
#include <string_view>

namespace platform::failures {

// Takes one line of text; it must be callable from any thread at any time.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);

// What the exception being handled says: its what() text, or that it is of no standard type. Only inside
// a catch block.
std::string current_text();

// Tells the sink `line`.
void report(std::string_view line);

// Inside a catch block: tells the sink "<where>: <current_text()>".
void report_current(std::string_view where);

}  // namespace platform::failures
