#pragma once
// The system's opener: xdg-open, started like every other child of the program. Each xdg-open leads a
// session of its own and hands the address or file to the person's application (the browser, a viewer, the
// file manager), which is the person's: the program's end ends an xdg-open that still runs, never what it
// started. Any thread.

#include "platform/opener.hpp"

#include <memory>
#include <string>

namespace opener {

// Starts xdg-open on `url` and does not wait for it. False when it could not start.
bool open_url(const std::string& url);

// xdg-open for open; the file manager's ShowItems over D-Bus for reveal, else xdg-open on the folder that
// holds the path.
std::shared_ptr<platform::opener::Opener> system_opener();

}  // namespace opener
