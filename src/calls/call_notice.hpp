#pragma once
// The incoming-call notice as the page drives it: call_notice_start and call_notice_stop. Main thread.

namespace call_notice {

// Puts call_notice_start and call_notice_stop into the page-command table.
void register_page_commands();

}  // namespace call_notice
