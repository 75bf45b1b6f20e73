#pragma once
// The application's own page commands, answered on the main thread for any caller: ping, app_info,
// desktop_runtime_config and crypto_status. Apart from the table, as app_info names the shell's version,
// which only the program's shell implementation knows.

namespace lib {

// Puts them into the page-command table; the run calls it before the shell starts. Main thread.
void register_own_commands();

}  // namespace lib
