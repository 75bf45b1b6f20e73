#pragma once
// The system's opener: xdg-open, started like every other child of the program. Each xdg-open leads a
// session of its own and hands the address or file to the person's application (the browser, a viewer, the
// file manager), which is the person's: the program's end ends an xdg-open that still runs, never what it
// started. Any thread.

#include "platform/opener.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace opener {

// Starts xdg-open on `url` and does not wait for it. False when it could not start.
bool open_url(const std::string& url);

// Starts xdg-open on `folder` and does not wait for it. `unopened` hears why when xdg-open could not start
// (on this thread) or ended with a failure, as it does where no application opens folders (on a thread of
// its own).
void open_folder(const std::filesystem::path& folder, std::function<void(const std::string& why)> unopened);

// xdg-open for open; the file manager's ShowItems over D-Bus for reveal, else xdg-open on the folder that
// holds the path.
std::shared_ptr<platform::opener::Opener> system_opener();

}  // namespace opener
