#pragma once
// Hands an address to the system, which opens it with the person's chosen application: the browser for
// http and https, the mail program for mailto, and so on. Any thread.

#include <string>

namespace platform::opener {

// Starts the system's opener (xdg-open) on `url` and does not wait for it. False when it could not start.
bool open_url(const std::string& url);

}  // namespace platform::opener
