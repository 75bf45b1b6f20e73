// Whatever a call page sends as the request of screen_control, one request a line: the decoder answers or
// refuses, and the inputs that decode go through the input operation of one session in order. Whatever
// they are, every pointer event lands on the display, and once control ends nothing stays pressed.
#include "screen/remote_control.hpp"
#include "screen/remote_control_input.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

namespace {

using platform::input::Event;
using platform::input::KeyEvent;
using platform::input::MouseEvent;

constexpr remote_control_input::DisplayBounds display{100, 50, 1280, 720};

// Tracks what the posted events hold down, as the system would, and checks where the pointer goes.
struct Tracker final : platform::input::InputInjector {
    std::set<uint16_t> keys;
    std::set<uint32_t> buttons;
    std::optional<std::string> post(const Event& event) override {
        if (const auto* key = std::get_if<KeyEvent>(&event)) {
            if (key->down) keys.insert(key->code);
            else keys.erase(key->code);
        } else if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
            if (!(mouse->x >= display.x && mouse->x <= display.x + display.width - 1 && mouse->y >= display.y &&
                  mouse->y <= display.y + display.height - 1))
                std::abort();
            if (mouse->type == 1 || mouse->type == 3 || mouse->type == 25) buttons.insert(mouse->button);
            if (mouse->type == 2 || mouse->type == 4 || mouse->type == 26) buttons.erase(mouse->button);
        }
        return std::nullopt;
    }
    double double_click_interval() override { return 0.5; }
};

bool known_failure(std::string_view text) {
    return text == "not this page's call" || text == "no grant" || text == "invalid or expired grant or input" ||
           text == "input rate exceeded";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte spaces the requests in time, so the rate window and the double click both turn up.
    const std::chrono::milliseconds step{data[0]};
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    Tracker tracker;
    remote_control_input::Uptime now{std::chrono::seconds(10)};
    remote_control_input::Session session = remote_control_input::start(display, now);
    const remote_control_input::Checks checks{true, true, true};
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        now += step;
        auto request = remote_control::decode_request(line);
        if (!request) {
            if (request.error().empty()) std::abort();
            continue;
        }
        const auto* input = std::get_if<remote_control::Request::Input>(&request->op);
        if (!input) continue;
        const uint64_t before = session.last_seq;
        const bool valid = remote_control_input::input_valid(input->input);
        auto outcome = remote_control_input::inject(&session, checks, input->seq, input->input, now, tracker);
        if (!outcome.result && !known_failure(outcome.result.error())) std::abort();
        // A refused input changes nothing; an accepted one was valid and moved the sequence on.
        if (outcome.result && (!valid || input->seq <= before || session.last_seq != input->seq)) std::abort();
        if (outcome.end_control) {
            remote_control_input::release_all(session, tracker);
            if (!session.held_keys.empty() || !session.held_buttons.empty() || !tracker.keys.empty() ||
                !tracker.buttons.empty())
                std::abort();
            session = remote_control_input::start(display, now);
        }
        if (session.held_keys != tracker.keys) std::abort();
    }
    remote_control_input::release_all(session, tracker);
    if (!tracker.keys.empty() || !tracker.buttons.empty()) std::abort();
    return 0;
}
