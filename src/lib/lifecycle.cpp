#include "lib/lifecycle.hpp"

#include "base/runtime.hpp"
#include "base/state_file.hpp"
#include "lib/downloads_word.hpp"
#include "lib/frame_autosave.hpp"
#include "lib/leaving.hpp"
#include "lib/log.hpp"
#include "lib/navigation.hpp"
#include "lib/run.hpp"
#include "platform/web_view.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

namespace lib {
namespace {

namespace page_view = platform::page_view;

// The lifecycle's state, on the main loop only; the slots are set from anywhere.
struct Lifecycle {
    shell::App* app = nullptr;
    bool gone = false;      // the loop has ended: no hook touches the application any more
    bool asking = false;    // the quit question is on screen
    bool quitting = false;  // confirmed; the loop ends shortly
    // Secondary windows whose close was asked: whether their page's leave question is open, and which
    // attempt the latest close is, so that the timer of an earlier attempt never ends a later one.
    struct Closing {
        bool asking = false;
        uint64_t attempt = 0;
    };
    std::map<std::string, Closing> closing;
    uint64_t attempts = 0;
};

Lifecycle& state() {
    static Lifecycle instance;
    return instance;
}

std::mutex slots_mutex;
std::function<std::size_t()>& turns_slot() {
    static auto* slot = new std::function<std::size_t()>();
    return *slot;
}
std::function<void()>& clearer_slot() {
    static auto* slot = new std::function<void()>();
    return *slot;
}

shell::App* live_app() {
    Lifecycle& self = state();
    return self.gone ? nullptr : self.app;
}

// Runs `body` on the main loop after `ms`; a timer on the run time, which only queues.
void after(int ms, std::function<void()> body) {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io(), std::chrono::milliseconds(ms));
    timer->async_wait([timer, body = std::move(body)](const boost::system::error_code& error) mutable {
        if (!error) (void)shell::run_on_main(std::move(body));
    });
}

// A new close attempt of a secondary window, and its number.
uint64_t begin_close(const std::string& label) {
    Lifecycle& self = state();
    uint64_t attempt = ++self.attempts;
    self.closing[label] = {false, attempt};
    return attempt;
}

// The close attempt of a secondary window ends here when its page never answered it: a page that put
// its question is waited for, one that chose to stay keeps its window, and a later attempt has its own time.
void close_later(const std::string& label, uint64_t attempt) {
    after(close_later_ms, [label, attempt] {
        shell::App* app = live_app();
        if (app == nullptr) return;
        auto found = state().closing.find(label);
        if (found == state().closing.end() || found->second.asking || found->second.attempt != attempt) return;
        state().closing.erase(found);
        if (shell::Window* window = app->window(label)) window->destroy();
    });
}

void confirm_quit() {
    shell::App* app = live_app();
    if (app == nullptr || state().quitting) return;
    state().quitting = true;
    note_end_begun();
    std::function<void()> clear;
    {
        std::lock_guard lock(slots_mutex);
        clear = clearer_slot();
    }
    if (clear) clear();
    // Every page ends now, without its beforeunload question; the windows go with the loop.
    for (shell::Window* window : app->windows()) {
        window->hide();
        page_view::close_page(*window);
    }
    after(quit_delay_ms, [] {
        if (shell::App* app = live_app()) app->exit(0);
    });
}

void quit_on_main() {
    shell::App* app = live_app();
    Lifecycle& self = state();
    if (app == nullptr || self.asking || self.quitting) return;
    std::vector<shell::Window*> windows = app->windows();
    bool capturing = std::any_of(windows.begin(), windows.end(),
                                 [](shell::Window* window) { return page_view::is_capturing(*window); });
    std::size_t turns = 0;
    {
        std::function<std::size_t()> count;
        {
            std::lock_guard lock(slots_mutex);
            count = turns_slot();
        }
        if (count) turns = count();
    }
    std::optional<leaving::Question> question = leaving::quit_question(capturing, turns);
    if (!question) return confirm_quit();
    self.asking = true;
    leaving::ask(*app, app->window("main"), *question, [](bool quit) {
        state().asking = false;
        if (quit) confirm_quit();
    });
}

void on_close_requested(shell::App& app, shell::RunEvent& event) {
    event.prevent();
    shell::Window* window = app.window(event.label);
    if (window == nullptr) return;
    if (event.label == "main") {
        if (page_view::is_fullscreen(*window)) {
            // In full screen the close button puts the whole application away.
            hide_application(app);
        } else if (page_view::is_capturing(*window)) {
            window->minimize();
        } else {
            window->hide();
        }
        return;
    }
    // While the page's question is open, a further close waits for the person's answer to it.
    if (auto found = state().closing.find(event.label); found != state().closing.end() && found->second.asking) return;
    uint64_t attempt = begin_close(event.label);
    page_view::try_close(*window);
    close_later(event.label, attempt);
}

void on_lifecycle_event(shell::App& app, shell::RunEvent& event) {
    using Kind = shell::RunEvent::Kind;
    if (state().gone) return;
    switch (event.kind) {
        case Kind::Reopen: {
            shell::Window* main = app.window("main");
            if (main == nullptr || !main->is_visible() || page_view::is_minimized(*main)) show_main_window(app);
            // A launch is a person's ask for the window: it comes to them wherever it was (another workspace,
            // under other windows), as a launcher's click on a running application brings it.
            if ((main = app.window("main")) != nullptr) main->activate(event.startup_id);
            break;
        }
        case Kind::CloseRequested: on_close_requested(app, event); break;
        case Kind::WindowDestroyed: state().closing.erase(event.label); break;
        // Whoever asked it (an update that relaunches, the last window gone, a stop signal), the end has begun.
        case Kind::ExitRequested: note_end_begun(); break;
        case Kind::Exit:
            save_main_window_frame(app);
            // The pool runs nothing still queued once the run ends: what a writer holds is written here.
            state_file::finish_all();
            state().gone = true;
            break;
        default: break;
    }
}

void on_page_closed(shell::App& app, const std::string& label) {
    if (live_app() == nullptr || label == "main") return;  // a page cannot close the main window
    state().closing.erase(label);
    if (shell::Window* window = app.window(label)) window->destroy();
}

void on_page_focused(shell::App& app, const std::string& label) {
    if (live_app() == nullptr) return;
    if (label == "main") return show_main_window(app);
    shell::Window* window = app.window(label);
    if (window == nullptr) return;
    window->unminimize();
    window->show();
    window->focus();
}

void on_before_unload(shell::App& app, const std::string& label, std::function<void(bool)> answer) {
    if (live_app() == nullptr) return answer(true);
    shell::Window* window = app.window(label);
    if (window == nullptr) return answer(true);
    if (auto found = state().closing.find(label); found != state().closing.end()) found->second.asking = true;
    leaving::ask(app, window, leaving::leave_question(), [label, answer = std::move(answer)](bool leave) {
        answer(leave);
        auto found = state().closing.find(label);
        if (found == state().closing.end()) return;
        if (!leave) {
            // The person stays: the window and what was typed in it are kept.
            state().closing.erase(found);
            return;
        }
        // The page agreed; the engine closes it now, or the window goes a little later all the same.
        close_later(label, begin_close(label));
    });
}

void on_frame_asked(shell::App& app, const std::string& label, page_view::Frame asked) {
    if (live_app() == nullptr || !is_call_window(label)) return;
    shell::Window* window = app.window(label);
    if (window == nullptr || page_view::is_fullscreen(*window)) return;
    std::optional<page_view::Frame> area = page_view::work_area(*window);
    if (!area) return;
    page_view::set_frame(*window, clamp_frame(asked, *area, page_window_min_width, page_window_min_height));
}

std::shared_ptr<const page_view::Hooks> page_hooks() {
    static const auto hooks = [] {
        auto made = std::make_shared<page_view::Hooks>();
        made->page_closed = on_page_closed;
        made->page_may_close = [](const std::string& label) { return label != "main"; };
        made->page_focused = on_page_focused;
        made->before_unload = on_before_unload;
        made->frame_asked = on_frame_asked;
        made->download_allowed = [](const std::string&, const page_view::DownloadStart& start) {
            return downloads_word::allow_page_download(start);
        };
        made->download_destination = [](uint64_t download, const std::string&, const std::string& suggested) {
            return downloads_word::start_download(download, suggested);
        };
        made->download_finished = [](shell::App& app, uint64_t download, const std::string& label, bool ok) {
            if (live_app() != nullptr) downloads_word::tell_page_download_finished(app, download, label, ok);
        };
        return std::shared_ptr<const page_view::Hooks>(std::move(made));
    }();
    return hooks;
}

}  // namespace

shell::Plugin lifecycle_plugin(std::function<std::size_t()> running_turns) {
    shell::Plugin plugin;
    plugin.name = "murmurly-lifecycle";
    plugin.setup = [running_turns = std::move(running_turns)](shell::App& app) -> std::expected<void, std::string> {
        state().app = &app;
        {
            std::lock_guard lock(slots_mutex);
            turns_slot() = running_turns;
        }
        downloads_word::register_commands();
        return {};
    };
    plugin.window_created = [](shell::Window& window) {
        if (shell::App* app = live_app()) page_view::attach(*app, window, page_hooks());
    };
    plugin.run_event = on_lifecycle_event;
    return plugin;
}

void set_notification_clearer(std::function<void()> clear) {
    std::lock_guard lock(slots_mutex);
    clearer_slot() = std::move(clear);
}

void request_quit() {
    if (!shell::is_main_thread()) {
        (void)shell::run_on_main(quit_on_main);
        return;
    }
    quit_on_main();
}

void enable_speaker_selection(shell::Window& window) {
    window.with_web_view([](void* view) {
        if (!platform::web_view::set_feature(view, "SpeakerSelectionRequiresUserGesture", false))
            log_line("page: the web engine has no SpeakerSelectionRequiresUserGesture switch");
    });
}

bool is_call_window(std::string_view label) { return label.starts_with("call-"); }

page_view::Frame clamp_frame(page_view::Frame asked, page_view::Frame area, int min_width, int min_height) {
    page_view::Frame frame;
    frame.width = std::max(std::min(asked.width, area.width), min_width);
    frame.height = std::max(std::min(asked.height, area.height), min_height);
    frame.x = std::max(std::min(asked.x, area.x + area.width - frame.width), area.x);
    frame.y = std::max(std::min(asked.y, area.y + area.height - frame.height), area.y);
    return frame;
}

}  // namespace lib
