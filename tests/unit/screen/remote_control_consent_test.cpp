/*
 * Checks the path from a page's request to control the screen, through the permission check and
 * the consent dialog, to a grant, and then the ways that grant ends. The first tests call the
 * name, language and text helpers directly. The others use the Consent fixture, whose run method
 * decodes a JSON request, sends it through the request handler on the runtime's io context with
 * fakes behind it, and blocks for the reply. The session lives in remote_control_state, shared by
 * the tests, so one grant has to end before the next allow can succeed. Lease time comes from a
 * clock the fixture moves by hand.
 */
#include "screen/remote_control_consent.hpp"
#include "platform/shell.hpp"

#include "platform/fake/control_panel_fake.hpp"
#include "platform/fake/input_recording.hpp"

#include "base/runtime.hpp"
#include "lib/texts.hpp"
#include "screen/remote_control_lease.hpp"
#include "screen/remote_control_panel.hpp"
#include "screen/remote_control_state.hpp"
#include "screen/screen_control.hpp"
#include "support/invoke_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using remote_control_consent::clean_name;
using remote_control_consent::pick_lang;

using test_support::frontend;
// Used both as the caller's address in run and as the page's address in AnsweringDialogs, so the
// two agree unless a test changes one. Tests append a query member or a fragment to make them
// differ.
constexpr const char* call_url = "https://app.murmurly.chat/call?room=1";

TEST(ConsentName, KeepsPrintableTextAndDropsWhatCouldMisleadTheReader) {
    // Literals are split after a hex escape because the escape takes in as many hex digits as
    // follow it: without the split, the B after \x9f would become part of the number.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"Ann Lee", "Ann Lee"},
        {"  spaced  ", "  spaced  "},
        {"Ann\nLee\t\x7f", "AnnLee"},
        {"A\xc2\x80\xc2\x9f"
         "B\xc2\xa0"
         "C",
         "AB\xc2\xa0"
         "C"},  // C1 controls go, a no-break space stays
        {"\x01\x02\x1f", ""},
        {"", ""},
        // Bidirectional overrides, embeddings and isolates, and other format characters, would let a name
        // reorder the sentence it stands in.
        {"Ann\xe2\x80\xae"
         "evil",
         "Annevil"},  // U+202E right-to-left override
        {"\xe2\x81\xa6"
         "Ann\xe2\x81\xa9",
         "Ann"},  // U+2066 and U+2069 isolates
        {"A\xe2\x80\x8b"
         "B\xe2\x80\x8f"
         "C\xef\xbb\xbf",
         "ABC"},                                                                   // zero width space, RLM, BOM
        {"\xd0\x90\xd0\xbd\xd0\xbd\xc3\xa9", "\xd0\x90\xd0\xbd\xd0\xbd\xc3\xa9"},  // Cyrillic and accents stay
        {"A\xff"
         "B\xc0",
         "AB"},  // invalid bytes go
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.name), c.shown) << c.name;
    // The letters a to z over and over, 300 in all, so the cut is compared with the exact first
    // hundred and not just measured.
    std::string long_name;
    for (int at = 0; at < 300; ++at) long_name += static_cast<char>('a' + at % 26);
    EXPECT_EQ(clean_name(long_name), long_name.substr(0, 100));
    // Dropped characters do not count toward the hundred.
    EXPECT_EQ(clean_name(std::string(50, '\n') + long_name), long_name.substr(0, 100));
    // This letter takes two bytes, so 150 of them make 300 bytes and the expected 200 bytes are
    // 100 characters. A limit counted in bytes would keep only 50 letters and fail here.
    std::string wide;
    for (int at = 0; at < 150; ++at) wide += "\xd0\xaf";
    EXPECT_EQ(clean_name(wide), wide.substr(0, 200));
}

// The match ignores case and whatever follows a hyphen, so "FR-fr" gives "fr". One letter, an
// empty tag, a language without texts such as "es-ES", and tags with bytes outside ASCII all fall
// back.
TEST(ConsentLanguage, TakesTheFirstTwoLettersOrTheUiLanguage) {
    // Read at run time, so the expected fallback holds whatever language the machine running the
    // test uses.
    const std::string ui(lib::ui_language());
    const struct {
        const char* lang;
        std::string picked;
    } cases[] = {
        {"FR-fr", "fr"}, {"de", "de"}, {"ru-RU", "ru"}, {"en-GB", "en"},   {"Ru", "ru"},
        {"e", ui},       {"", ui},     {"es-ES", ui},   {"r\xd1\x83", ui}, {"ru\x80", ui},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_lang(c.lang), c.picked) << c.lang;
}

// Placeholders such as {name} and {key} come back unfilled; the caller fills them. The language
// must match exactly: "FR" gets English just as the unknown "xx" does, so a tag from a page has to
// go through pick_lang first. An unknown key comes back as itself.
TEST(ConsentTexts, NineKeysInFourLanguagesAndEnglishOtherwise) {
    const struct {
        const char* key;
        const char* language;
        const char* text;
    } cases[] = {
        {"screen.consent.title", "ru", "Разрешить управление экраном?"},
        {"screen.consent.title", "fr", "Autoriser le contrôle de l’écran ?"},
        {"screen.consent.deny", "en", "Don’t Allow"},
        {"screen.consent.deny", "de", "Nicht erlauben"},
        {"screen.consent.allow", "fr", "Autoriser"},
        {"screen.consent.waits", "en", "Allow waits until a second has passed with no key or click."},
        {"screen.consent.how", "ru",
         "Чтобы разрешить, наведите указатель на «Разрешить», задержите его там на секунду и щёлкните или нажмите "
         "Alt+{key}."},
        {"screen.consent.refused", "de", "Die Steuerung wurde nicht erlaubt."},
        {"screen.panel.title", "de", "{name} steuert diesen Bildschirm"},
        {"screen.panel.stop", "ru", "Остановить управление"},
        {"screen.panel.stop", "xx", "Stop control"},
        {"screen.panel.stop", "FR", "Stop control"},
        {"screen.unknown", "fr", "screen.unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::tr_in(c.key, c.language), c.text) << c.key << c.language;
    EXPECT_TRUE(lib::tr_in("screen.consent.text", "en").starts_with("{name} will be able to use"));
    // The consent text quotes the label of the stop button. The same words are expected on the
    // stop panel in the panel test below, so a change to one translation has to be made in the
    // other.
    EXPECT_NE(lib::tr_in("screen.consent.text", "fr").find("« Arrêter le contrôle »"), std::string::npos);
    EXPECT_NE(lib::tr_in("screen.consent.text", "de").find("„Steuerung beenden“"), std::string::npos);
}

// The consent names the machine the person sits at as this computer, in each language's own words.
TEST(ConsentTexts, TheConsentNamesThisComputer) {
    const struct {
        const char* language;
        const char* words;
    } cases[] = {
        {"ru", "мышью и клавиатурой этого компьютера"},
        {"en", "use this computer’s mouse and keyboard"},
        {"fr", "la souris et le clavier de cet ordinateur"},
        {"de", "Maus und Tastatur dieses Computers"},
    };
    for (const auto& c : cases) {
        std::string_view text = lib::tr_in("screen.consent.text", c.language);
        EXPECT_NE(text.find(c.words), std::string_view::npos) << text;
        // The sentence has to fit whatever machine the person sits at, so no translation may name
        // a particular make.
        EXPECT_EQ(text.find("Mac"), std::string_view::npos) << text;
    }
}

// A machine on which control is possible, with one 2560 x 1440 display at the origin. Tests change
// it while runtime threads or the watchdog thread may be reading it, so the input flag is atomic
// and the display list is copied out under the lock.
struct FixedPlatform final : platform::screen::Platform {
    std::atomic<bool> input{true};
    std::mutex lock;
    std::vector<platform::screen::ActiveDisplay> screens = {{407, "HDMI-1", 0, 0, 2560, 1440}};
    bool capture_available() override { return true; }
    bool input_trusted() override { return input; }
    bool capture_allowed() override { return true; }
    bool main_display_usable() override { return true; }
    std::vector<platform::screen::ActiveDisplay> displays() override {
        std::lock_guard hold(lock);
        return screens;
    }
    // Changes the display's place and keeps its id, so only a comparison of geometry can notice.
    // The list must not be empty.
    void move_main(int64_t x) {
        std::lock_guard hold(lock);
        screens[0].x = x;
    }
};

// Answers the permission step at once with whatever the test has stored. By default nothing is
// missing, so a request goes on to the dialog.
struct AnsweringPermissions final : remote_control_consent::PermissionUi {
    std::expected<remote_control::Availability, std::string> answer = remote_control::Availability{true, {}, {}};
    std::expected<remote_control::Availability, std::string> ask(uint64_t) override { return answer; }
};

// The person's answer, and what happens while the dialog is up.
struct AnsweringDialogs final : platform::control_consent::Dialogs {
    // With allow and deny the callback is called. With drop, present returns without calling it,
    // as when a dialog closes unanswered, and the request must still get a reply.
    enum class Answer { allow, deny, drop };
    Answer answer = Answer::allow;
    // Runs after the dialog has been recorded as shown and before the answer is given, which is
    // where a stop, a reload or a moved display can overtake the person's click.
    std::function<void()> while_shown;
    std::string url = call_url;
    std::string url_after;  // the page's address once the dialog was shown, when set
    bool shown = false;
    std::optional<platform::control_consent::Ask> asked;
    int syncs = 0;

    // Only the call window has a page here. Once the dialog was shown the address switches to
    // url_after if one is set, so a check made before asking passes and a second one made after
    // the answer sees a different page.
    std::optional<std::string> page_url(const std::string& label) override {
        if (label != "call-1") return std::nullopt;
        return shown && !url_after.empty() ? url_after : url;
    }
    // Does everything before it returns: records what was asked, runs while_shown, then answers on
    // the same thread. There is no real dialog to wait for, so a test needs no delay between
    // asking and answering.
    void present(platform::control_consent::Ask ask, std::function<bool()> still_pending,
                 std::function<void(bool)> done) override {
        shown = true;
        asked = ask;
        // A consent withdrawn before its dialog comes up gets neither the hook nor an answer.
        if (!still_pending()) return;
        if (while_shown) while_shown();
        if (answer == Answer::drop) return;
        done(answer == Answer::allow);
    }
    void sync(std::function<std::optional<uint64_t>()>) override { ++syncs; }
};

using Answered = std::promise<std::expected<nlohmann::ordered_json, std::string>>;

// A coroutine of its own, not a lambda: everything it uses lives in its frame.
boost::asio::awaitable<void> answer(std::shared_ptr<platform::screen::Platform> platform,
                                    std::shared_ptr<platform::control_consent::Dialogs> dialogs,
                                    std::shared_ptr<remote_control_consent::PermissionUi> permissions,
                                    std::shared_ptr<platform::control_panel::Panels> panels, shell::Invoke caller,
                                    remote_control::Request request, std::shared_ptr<Answered> promise) {
    remote_control_share::Makers makers;
    screen_control::Consent consent{std::move(dialogs), std::move(permissions), std::move(panels)};
    auto reply = co_await screen_control::handle_request_async(
        std::move(platform), std::move(makers), frontend, std::move(caller), std::move(request), std::move(consent));
    // Wakes the thread blocked in run. A promise takes one value, so each request needs a promise
    // of its own.
    promise->set_value(std::move(reply));
}

// Holds the fakes as shared pointers that a test may replace between requests. Each run passes on
// the current ones, so a fresh platform or dialog takes effect from the next request, while one
// already running keeps those it was given.
class Consent : public ::testing::Test {
public:
    void SetUp() override {
        // Lease time now moves only when a test calls advance, so a limit can be checked to the
        // millisecond without waiting for it.
        remote_control_state::set_clock([this] { return std::chrono::nanoseconds(m_now.load()); });
    }
    void TearDown() override {
        // Control ends first, while the clock and any refresh hook are still in place. Both hooks
        // outlive a single test, and the clock captures this fixture, so they have to be taken out
        // before it is destroyed.
        remote_control_state::stop_control();
        remote_control_state::set_clock({});
        remote_control_state::set_refresh({});
    }
    void advance(std::chrono::nanoseconds step) { m_now += step.count(); }

    // Carries one request from JSON to reply and blocks the calling thread meanwhile. It is also
    // called from while_shown, inside a request still in progress; the nested request then has to
    // be run by a thread other than the one blocked here.
    std::expected<nlohmann::ordered_json, std::string> run(json request, std::string label = "call-1",
                                                           std::string url = call_url) {
        auto decoded = remote_control::decode_request(request);
        // The message is only built when the expectation fails, so error() is not called on a
        // decoded request, which has none.
        EXPECT_TRUE(decoded) << decoded.error();
        shell::Invoke caller;
        caller.window_label = std::move(label);
        caller.url = std::move(url);
        if (!decoded) return std::unexpected(decoded.error());
        auto promise = std::make_shared<Answered>();
        auto future = promise->get_future();
        // The coroutine takes its arguments by value and so owns them in its frame. It may outlive
        // this call when the wait below gives up.
        boost::asio::co_spawn(runtime::io(), answer(platform, dialogs, permissions, panels, caller, *decoded, promise),
                              boost::asio::detached);
        // Real time, not the fixture's clock. This function keeps its own reference to the
        // promise, so a request that never answers shows up here as a timeout and not as a broken
        // promise.
        if (future.wait_for(1min) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return std::unexpected("no answer");
        }
        return future.get();
    }

    json allow_request(json binding_json, std::string name = "Ann", std::string lang = "en") {
        return {{"op", "allow"}, {"binding", binding_json}, {"name", name}, {"lang", lang}};
    }

    // Each member has its own value, so a mix-up between two of them would show. The controller
    // must differ from the host or the binding is refused. Tests copy it before changing a member
    // or adding the grant token.
    const json binding = {{"call", "c"}, {"host", "h"}, {"session", "s"}, {"controller", "k"}, {"request", "r"}};
    std::shared_ptr<FixedPlatform> platform = std::make_shared<FixedPlatform>();
    std::shared_ptr<AnsweringDialogs> dialogs = std::make_shared<AnsweringDialogs>();
    std::shared_ptr<AnsweringPermissions> permissions = std::make_shared<AnsweringPermissions>();
    std::shared_ptr<platform::control_panel::RecordingPanels> panels =
        std::make_shared<platform::control_panel::RecordingPanels>();
    // Starts well above zero, so times a little before the present are still positive. It is
    // atomic because the clock is read on other threads while a test advances it.
    std::atomic<int64_t> m_now{std::chrono::nanoseconds(1000s).count()};
};

TEST_F(Consent, AnAllowedConsentGrantsAToken) {
    // The name carries a right-to-left override and the language is not the default, so the texts
    // checked below show that both were cleaned and picked before the dialog was asked.
    auto reply = run(allow_request(binding,
                                   "Ann\xe2\x80\xae"
                                   "Lee",
                                   "de"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["result"], "granted");
    const std::string token = (*reply)["grant"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(dialogs->asked);
    EXPECT_EQ(dialogs->asked->title, "Bildschirmsteuerung erlauben?");
    EXPECT_TRUE(dialogs->asked->text.starts_with("AnnLee kann Maus und Tastatur")) << dialogs->asked->text;
    EXPECT_EQ(dialogs->asked->deny, "Nicht erlauben");
    EXPECT_EQ(dialogs->asked->allow, "Erlauben");
    EXPECT_EQ(dialogs->asked->waits, "„Erlauben“ wartet, bis eine Sekunde ohne Taste und Klick vergangen ist.");
    EXPECT_TRUE(dialogs->asked->how.starts_with("Zum Erlauben den Zeiger")) << dialogs->asked->how;
    EXPECT_TRUE(remote_control_state::has_session());
    EXPECT_FALSE(remote_control_state::pending_serial());

    // Later requests name the session by the whole binding together with the token.
    json grant = binding;
    grant["grant"] = token;
    EXPECT_EQ(run({{"op", "pulse"}, {"grant", grant}})->dump(), "true");
    // A token of the right length that is not the one granted gets a plain false, not an error,
    // and leaves the session alive.
    json wrong = grant;
    wrong["grant"] = std::string(63, 'a') + "b";
    EXPECT_EQ(run({{"op", "pulse"}, {"grant", wrong}})->dump(), "false");
    // The token alone is not enough: the address must be the very one the grant was made for, and
    // one added query member is a mismatch.
    EXPECT_EQ(run({{"op", "pulse"}, {"grant", grant}}, "call-1", std::string(call_url) + "&x=1")->dump(), "false");
    // A second allow finds the grant.
    EXPECT_EQ(run(allow_request(binding)), std::unexpected(std::string("another grant or consent is active")));
    // Stop with other controller and request members still ends it.
    json stop_binding = binding;
    // Call, host and session stay as they were; the stop goes by those.
    stop_binding["controller"] = "other";
    EXPECT_EQ(run({{"op", "stop"}, {"binding", stop_binding}})->dump(), "true");
    EXPECT_FALSE(remote_control_state::has_session());
    EXPECT_EQ(run({{"op", "pulse"}, {"grant", grant}})->dump(), "false");
}

// In rows about something other than the answer, the person still allows, so the refusal can only
// come from the cause the row names. A row's reply is either the whole JSON text or the error. A
// refusal by the person, or a change while the dialog is up, reads as declined; a bad binding or
// an unusable machine is an error.
TEST_F(Consent, EveryOtherOutcomeLeavesNoGrantAndNoConsent) {
    using Answer = AnsweringDialogs::Answer;
    const remote_control::Availability missing_access{false, remote_control::Permission::accessibility,
                                                      remote_control::Reason::accessibility};
    const remote_control::Availability no_display{false, std::nullopt, remote_control::Reason::display_unavailable};
    json bad_binding = binding;
    bad_binding["controller"] = "h";
    json spaced = binding;
    spaced["call"] = "c d";
    const struct {
        const char* name;
        json request;
        Answer answer;
        std::expected<remote_control::Availability, std::string> permission;
        std::function<void(Consent&)> while_shown;
        std::string url_after;
        std::expected<std::string, std::string> reply;
    } cases[] = {
        {"denied",
         allow_request(binding),
         Answer::deny,
         remote_control::Availability{true, {}, {}},
         {},
         "",
         R"({"result":"declined"})"},
        {"dialog closed unanswered",
         allow_request(binding),
         Answer::drop,
         remote_control::Availability{true, {}, {}},
         {},
         "",
         R"({"result":"declined"})"},
        {"missing accessibility",
         allow_request(binding),
         Answer::allow,
         missing_access,
         {},
         "",
         R"({"result":"permission","permission":"accessibility"})"},
        {"no display",
         allow_request(binding),
         Answer::allow,
         no_display,
         {},
         "",
         std::unexpected(std::string("this Mac cannot be controlled now"))},
        {"ask failed",
         allow_request(binding),
         Answer::allow,
         std::unexpected(std::string("macOS permission UI closed")),
         {},
         "",
         std::unexpected(std::string("macOS permission UI closed"))},
        {"controller is host",
         allow_request(bad_binding),
         Answer::allow,
         remote_control::Availability{true, {}, {}},
         {},
         "",
         std::unexpected(std::string("invalid binding"))},
        {"bad member",
         allow_request(spaced),
         Answer::allow,
         remote_control::Availability{true, {}, {}},
         {},
         "",
         std::unexpected(std::string("invalid binding"))},
        {"page changed while asked",
         allow_request(binding),
         Answer::allow,
         remote_control::Availability{true, {}, {}},
         {},
         std::string(call_url) + "#x",
         R"({"result":"declined"})"},
        {"display moved while asked", allow_request(binding), Answer::allow, remote_control::Availability{true, {}, {}},
         [](Consent& test) { test.platform->move_main(10); }, "", R"({"result":"declined"})"},
        {"answered after stop", allow_request(binding), Answer::allow, remote_control::Availability{true, {}, {}},
         [](Consent& test) {
             // A complete stop request is answered while the dialog is still up. The allow that
             // follows it comes too late and must not bring the consent back to life.
             EXPECT_TRUE(test.run({{"op", "stop"}, {"binding", test.binding}}));
         },
         "", R"({"result":"declined"})"},
        {"answered after the window reloaded", allow_request(binding), Answer::allow,
         remote_control::Availability{true, {}, {}}, [](Consent&) { screen_control::on_page_load("call-1"); }, "",
         R"({"result":"declined"})"},
    };
    for (const auto& c : cases) {
        // Both fakes remember what happened to them, a moved display or a dialog already shown, so
        // each case starts with new ones.
        platform = std::make_shared<FixedPlatform>();
        dialogs = std::make_shared<AnsweringDialogs>();
        dialogs->answer = c.answer;
        dialogs->url_after = c.url_after;
        if (c.while_shown) dialogs->while_shown = [this, &c] { c.while_shown(*this); };
        permissions->answer = c.permission;
        auto reply = run(c.request);
        if (c.reply) {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error();
            // Compares the whole reply, so a stray member such as a grant in a declined reply
            // would fail too.
            EXPECT_EQ(remote_control::compact(*reply), *c.reply) << c.name;
        } else {
            EXPECT_EQ(reply, std::unexpected(c.reply.error())) << c.name;
        }
        // Anything left behind here would also make the next case's allow fail, as only one grant
        // or consent may be active.
        EXPECT_FALSE(remote_control_state::has_session()) << c.name;
        EXPECT_FALSE(remote_control_state::pending_serial()) << c.name;
    }
}

TEST_F(Consent, AStrangerCannotAskOrStop) {
    EXPECT_EQ(run(allow_request(binding), "main", call_url), std::unexpected(std::string("not this page's call")));
    ASSERT_EQ((*run(allow_request(binding)))["result"], "granted");
    // A stop from a window that does not hold the grant is still answered true, yet it ends
    // nothing. The reply therefore does not tell whether control ended; only the session does.
    EXPECT_EQ(run({{"op", "stop"}, {"binding", binding}}, "call-2", call_url)->dump(), "true");
    EXPECT_TRUE(remote_control_state::has_session());
    // Another window's page load changes nothing; the call window's ends control.
    screen_control::on_page_load("main");
    EXPECT_TRUE(remote_control_state::has_session());
    // The navigation is let through, as the true result says, and the grant given to the old page
    // ends with it.
    EXPECT_TRUE(screen_control::on_navigation("call-1"));
    EXPECT_FALSE(remote_control_state::has_session());
}

// A request to close is not yet a close, so control survives it and ends when the window is
// destroyed. The exit carries no label and ends control whichever window held it.
TEST_F(Consent, TheWindowsEndAndTheExitEndControl) {
    const struct {
        shell::RunEvent::Kind kind;
        const char* label;
        bool ends;
    } cases[] = {
        {shell::RunEvent::Kind::WindowFocused, "call-1", false},
        {shell::RunEvent::Kind::CloseRequested, "call-1", false},
        {shell::RunEvent::Kind::WindowDestroyed, "main", false},
        {shell::RunEvent::Kind::WindowDestroyed, "call-1", true},
        {shell::RunEvent::Kind::Exit, "", true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ((*run(allow_request(binding)))["result"], "granted");
        shell::RunEvent event;
        event.kind = c.kind;
        event.label = c.label;
        screen_control::on_run_event(event);
        EXPECT_EQ(remote_control_state::has_session(), !c.ends) << static_cast<int>(c.kind) << c.label;
        // Cases that leave control running would block the next allow, so the session is ended
        // here in either case.
        remote_control_state::stop_control();
    }
}

TEST_F(Consent, TheLeaseLivesSevenSecondsThenTwoAfterEachPulse) {
    // Built by hand to check the rule by itself. With the stamp at 100 s, the lease is alive at
    // 101.999 s and gone at exactly 102 s; a moment before the stamp counts as alive. While
    // sharing, the stamp is not what decides: 500 s is still alive.
    remote_control_state::ControlSession session;
    session.lease_stamp = 100s;
    const struct {
        bool sharing;
        std::chrono::nanoseconds at;
        bool alive;
    } cases[] = {
        {false, 99s, true}, {false, 100s, true}, {false, 101999ms, true}, {false, 102s, false}, {true, 500s, true},
    };
    for (const auto& c : cases) {
        session.sharing = c.sharing;
        EXPECT_EQ(remote_control_state::lease_alive(session, c.at), c.alive) << c.at.count();
    }

    int refreshed = 0;
    remote_control_state::set_refresh([&refreshed] { ++refreshed; });
    auto reply = run(allow_request(binding));
    ASSERT_EQ((*reply)["result"], "granted");
    json grant = binding;
    grant["grant"] = (*reply)["grant"];
    // A new grant has seven seconds for its first pulse: at 6.999 s the pass leaves it, and one
    // millisecond later, at exactly 7 s, the pass ends it.
    advance(6999ms);
    EXPECT_FALSE(remote_control_lease::watchdog_pass(*platform));
    advance(1ms);
    EXPECT_TRUE(remote_control_lease::watchdog_pass(*platform));
    // One call in all: neither the grant nor the pass that ended nothing may ask for a refresh.
    EXPECT_EQ(refreshed, 1);

    reply = run(allow_request(binding));
    grant["grant"] = (*reply)["grant"];
    // Ten pulses 1.5 s apart make 15 s, well past the first seven, so the session can only have
    // lived on because each pulse renewed it.
    for (int pulse = 0; pulse < 10; ++pulse) {
        advance(1500ms);
        EXPECT_EQ(run({{"op", "pulse"}, {"grant", grant}})->dump(), "true") << pulse;
        EXPECT_FALSE(remote_control_lease::watchdog_pass(*platform));
    }
    // Exactly two seconds after the last pulse is already too late, and a pulse after that cannot
    // revive the lease.
    advance(2s);
    EXPECT_TRUE(remote_control_lease::watchdog_pass(*platform));
    EXPECT_EQ(run({{"op", "pulse"}, {"grant", grant}})->dump(), "false");
}

TEST_F(Consent, TheWatchdogEndsControlWhenInputOrTheDisplayGoes) {
    // Input no longer permitted, the display moved by one pixel, its size changed, or no display
    // left: a controller's coordinates would no longer land where the person agreed to, or
    // nowhere.
    const std::function<void(FixedPlatform&)> changes[] = {
        [](FixedPlatform& p) { p.input = false; },
        [](FixedPlatform& p) { p.move_main(1); },
        [](FixedPlatform& p) {
            std::lock_guard hold(p.lock);
            p.screens[0].width = 1920;
        },
        [](FixedPlatform& p) {
            std::lock_guard hold(p.lock);
            p.screens.clear();
        },
    };
    for (const auto& change : changes) {
        platform = std::make_shared<FixedPlatform>();
        auto reply = run(allow_request(binding));
        ASSERT_TRUE(reply) << reply.error();
        // The token differs each time, so only the 20 characters before it are compared.
        ASSERT_EQ(remote_control::compact(*reply).substr(0, 20), R"({"result":"granted",)");
        // A pass before the change must end nothing, which shows that the change alone ends
        // control.
        EXPECT_FALSE(remote_control_lease::watchdog_pass(*platform));
        change(*platform);
        EXPECT_TRUE(remote_control_lease::watchdog_pass(*platform));
        EXPECT_FALSE(remote_control_state::has_session());
    }
    // The thread does the same on its own, every 200 ms.
    platform = std::make_shared<FixedPlatform>();
    auto reply = run(allow_request(binding));
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ((*reply)["result"], "granted");
    remote_control_lease::start_watchdog(platform);
    // Input and display stay as they were, so it is the lapsed lease that the thread has to
    // notice.
    advance(7s);
    // Polls against the real clock, because the fixture's clock stands still while the thread
    // works. The minute is only a limit for a failing run.
    for (auto deadline = std::chrono::steady_clock::now() + 1min;
         remote_control_state::has_session() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    // Stops the thread before the test ends, so that it cannot end the sessions of later tests.
    remote_control_lease::stop_watchdog();
    EXPECT_FALSE(remote_control_state::has_session());
}

}  // namespace

namespace {

// The number in seq must rise with each accepted input of a grant, so callers count it themselves,
// starting at 1.
json input_request(const json& grant, uint64_t seq, json input) {
    return {{"op", "input"}, {"grant", grant}, {"seq", seq}, {"input", std::move(input)}};
}

TEST_F(Consent, InputsOfTheGrantReachTheInjectorAndEveryEndReleasesWhatIsHeld) {
    using platform::input::Event;
    using platform::input::KeyEvent;
    using platform::input::MouseEvent;
    auto injector = std::make_shared<platform::input::RecordingInjector>();
    remote_control_state::set_injector(injector);
    const json down = {{"kind", "down"}, {"x", 1}, {"y", 0}, {"button", 0}};
    const json shift = {{"kind", "key"}, {"code", "ShiftLeft"}, {"down", true}};
    const json key_a = {{"kind", "key"}, {"code", "KeyA"}, {"down", true}};
    // A well-formed token sent while no session exists. The error differs from the one a wrong
    // token gets during a session, further down.
    json stale = binding;
    stale["grant"] = std::string(64, 'a');
    EXPECT_EQ(run(input_request(stale, 1, down)), std::unexpected(std::string("no grant")));

    // Each way of ending: the peer's stop, the watchdog's lapse, the page loading, the rate.
    const std::function<void(Consent&, const json&)> ends[] = {
        [](Consent& test, const json&) {
            EXPECT_TRUE(test.run({{"op", "stop"}, {"binding", test.binding}}));
        },
        [](Consent& test, const json&) {
            test.advance(7s);
            EXPECT_TRUE(remote_control_lease::watchdog_pass(*test.platform));
        },
        [](Consent&, const json&) { screen_control::on_page_load("call-1"); },
        [](Consent& test, const json& grant) {
            // The button, Shift and KeyA already took numbers 1 to 3. Moves 4 to 500 bring the
            // accepted inputs to 500 while the clock stands still, so number 501 is the first over
            // the limit; it is refused and ends control. The refused inputs before these do not
            // count.
            for (uint64_t seq = 4; seq < 501; ++seq)
                ASSERT_TRUE(test.run(input_request(grant, seq, {{"kind", "move"}, {"x", 1}, {"y", 0}, {"button", 0}})));
            EXPECT_EQ(test.run(input_request(grant, 501, {{"kind", "move"}, {"x", 1}, {"y", 0}, {"button", 0}})),
                      std::unexpected(std::string("input rate exceeded")));
        },
    };
    for (const auto& end : ends) {
        auto reply = run(allow_request(binding));
        ASSERT_EQ((*reply)["result"], "granted");
        json grant = binding;
        grant["grant"] = (*reply)["grant"];
        json wrong = grant;
        wrong["grant"] = std::string(64, '0');
        EXPECT_EQ(run(input_request(grant, 1, down), "main", call_url),
                  std::unexpected(std::string("not this page's call")));
        // A refusal does not use up the number: 1 is turned down here and from the other window,
        // and is then accepted from the right one. Once accepted, 1 cannot be used again.
        EXPECT_EQ(run(input_request(wrong, 1, down)),
                  std::unexpected(std::string("invalid or expired grant or input")));
        EXPECT_EQ(run(input_request(grant, 1, down))->dump(), "true");
        EXPECT_EQ(run(input_request(grant, 1, shift)),
                  std::unexpected(std::string("invalid or expired grant or input")));
        EXPECT_EQ(run(input_request(grant, 2, shift))->dump(), "true");
        EXPECT_EQ(run(input_request(grant, 3, key_a))->dump(), "true");
        // The display is 2560 x 1440 at the origin: x = 1 is its last column.
        const std::vector<Event> pressed = {MouseEvent{1, 0, 2559, 0, 1, 0},
                                            KeyEvent{56, true, platform::input::flag_shift},
                                            KeyEvent{0, true, platform::input::flag_shift}};
        EXPECT_EQ(injector->events(), pressed);
        injector->clear();
        end(*this, grant);
        EXPECT_FALSE(remote_control_state::has_session());
        // Released in the reverse of the order pressed: KeyA while Shift is still down, then Shift
        // with no flag left, then the mouse button where the pointer last was.
        const std::vector<Event> released = {KeyEvent{0, false, platform::input::flag_shift}, KeyEvent{56, false, 0},
                                             MouseEvent{2, 0, 2559, 0, 1, 0}};
        const std::vector<Event> posted = injector->events();
        ASSERT_GE(posted.size(), released.size());
        // The rate case posts hundreds of moves before the release, so only the last three events
        // are compared. The size check above keeps end() - 3 within the vector.
        EXPECT_EQ(std::vector<Event>(posted.end() - 3, posted.end()), released);
        EXPECT_EQ(run(input_request(grant, 600, down)), std::unexpected(std::string("no grant")));
        injector->clear();
    }
    // TearDown does not take the injector out, so a test that sets one removes it itself.
    remote_control_state::set_injector({});
}

// The stop panel follows the grant: it shows with the grant in the request's language, and every end of
// control, its own button among them, closes it and releases what the controller held.
TEST_F(Consent, TheStopPanelShowsWithTheGrantAndGoesWithIt) {
    using platform::control_panel::Show;
    using platform::input::KeyEvent;
    auto injector = std::make_shared<platform::input::RecordingInjector>();
    remote_control_state::set_injector(injector);
    // As the plugin wires it: every end of control syncs the panel.
    remote_control_state::set_refresh([this] { remote_control_panel::sync_panel(*panels); });
    // Held during each case so that there is something to release: a panel that closed and left
    // the key down would be caught.
    const json shift = {{"kind", "key"}, {"code", "ShiftLeft"}, {"down", true}};

    const struct {
        const char* name;
        std::string lang;
        Show shown;
        std::function<void(Consent&, const json& grant)> end;
    } cases[] = {
        {"its button, in German",
         "de",
         {"AnnLee steuert diesen Bildschirm", "Steuerung beenden"},
         [](Consent& test, const json&) { EXPECT_TRUE(test.panels->press_stop()); }},
        {"its button, in Russian",
         "ru-RU",
         {"AnnLee управляет экраном", "Остановить управление"},
         [](Consent& test, const json&) { EXPECT_TRUE(test.panels->press_stop()); }},
        {"the page's stop",
         "en",
         {"AnnLee is controlling this screen", "Stop control"},
         [](Consent& test, const json&) {
             EXPECT_TRUE(test.run({{"op", "stop"}, {"binding", test.binding}}));
         }},
        {"the lease",
         "fr",
         {"AnnLee contrôle cet écran", "Arrêter le contrôle"},
         [](Consent& test, const json&) {
             test.advance(7s);
             EXPECT_TRUE(remote_control_lease::watchdog_pass(*test.platform));
         }},
        {"a reload",
         "en",
         {"AnnLee is controlling this screen", "Stop control"},
         [](Consent&, const json&) { screen_control::on_page_load("call-1"); }},
        {"the window",
         "en",
         {"AnnLee is controlling this screen", "Stop control"},
         [](Consent&, const json&) {
             shell::RunEvent event;
             event.kind = shell::RunEvent::Kind::WindowDestroyed;
             event.label = "call-1";
             screen_control::on_run_event(event);
         }},
        {"the input rate",
         "en",
         {"AnnLee is controlling this screen", "Stop control"},
         [](Consent& test, const json& grant) {
             // Shift took number 1, so the 499 moves from 2 to 500 reach the limit of 500 inputs
             // and the last, 501, goes over it and ends control. The replies are not looked at;
             // what counts is the state afterwards.
             for (uint64_t seq = 2; seq < 502; ++seq)
                 (void)test.run(input_request(grant, seq, {{"kind", "move"}, {"x", 0}, {"y", 0}, {"button", 0}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refresh hook reads this member when it is called, and run passes it on, so both use
        // the new recorder and the counts below are for one case alone.
        panels = std::make_shared<platform::control_panel::RecordingPanels>();
        auto reply = run(allow_request(binding,
                                       "Ann\xe2\x80\xae"
                                       "Lee",
                                       c.lang));
        ASSERT_TRUE(reply) << reply.error();
        ASSERT_EQ((*reply)["result"], "granted");
        json grant = binding;
        grant["grant"] = (*reply)["grant"];
        EXPECT_EQ(panels->shown(), c.shown);
        ASSERT_EQ(run(input_request(grant, 1, shift))->dump(), "true");
        // Drops the press, so what is recorded from here on comes from the end of control.
        injector->clear();

        c.end(*this, grant);
        EXPECT_FALSE(remote_control_state::has_session());
        EXPECT_FALSE(panels->shown());
        EXPECT_EQ(panels->shows().size(), 1u);
        // Exactly one close, though the button and the refresh hook may both try to close the
        // panel: closing has to happen once per panel shown.
        EXPECT_EQ(panels->closes(), 1u);
        const std::vector<platform::input::Event> posted = injector->events();
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back(), platform::input::Event(KeyEvent{56, false, 0})) << "the held shift was not released";
        EXPECT_EQ(run({{"op", "pulse"}, {"grant", grant}})->dump(), "false");
        EXPECT_FALSE(panels->press_stop()) << "a closed panel has no button";
    }
    remote_control_state::set_injector({});
}

TEST_F(Consent, NoPanelShowsWithoutTheGrantItWasFor) {
    remote_control_state::set_refresh([this] { remote_control_panel::sync_panel(*panels); });
    // Declined: no panel.
    dialogs->answer = AnsweringDialogs::Answer::deny;
    EXPECT_EQ(remote_control::compact(*run(allow_request(binding))), R"({"result":"declined"})");
    EXPECT_TRUE(panels->shows().empty());

    // A grant that ended before the main thread showed its panel leaves none; neither does another's token.
    dialogs->answer = AnsweringDialogs::Answer::allow;
    auto reply = run(allow_request(binding));
    ASSERT_TRUE(reply) << reply.error();
    const std::string token = (*reply)["grant"];
    // A recorder of its own, because the grant's panel is already up on the fixture's and would
    // hide whether these late calls show anything.
    auto late = std::make_shared<platform::control_panel::RecordingPanels>();
    // The session is alive here but holds another token, so being in control is not enough to show
    // a panel. After the stop below the token is the right one, but its session is gone.
    remote_control_panel::show_panel(*late, remote_control_panel::request_for(std::string(64, 'a'), "Ann", "en"));
    EXPECT_FALSE(late->shown());
    remote_control_state::stop_control();
    remote_control_panel::show_panel(*late, remote_control_panel::request_for(token, "Ann", "en"));
    EXPECT_FALSE(late->shown());

    // Two grants in a row: the second panel replaces the first, one at a time.
    reply = run(allow_request(binding, "Bo", "en"));
    ASSERT_TRUE(reply) << reply.error();
    const std::string second = (*reply)["grant"];
    // Asks for a second panel under the same live grant with another name, so the title tells
    // which of the two is up.
    remote_control_panel::show_panel(*panels, remote_control_panel::request_for(second, "Cy", "en"));
    ASSERT_TRUE(panels->shown());
    EXPECT_EQ(panels->shown()->title, "Cy is controlling this screen");
    EXPECT_EQ(panels->closes(), 2u);  // the first grant's panel at its stop, and the replaced one
    // A sync while the session lives keeps it.
    remote_control_state::refresh_ui();
    // The hook set at the top runs sync_panel here, which closes a panel only when its session has
    // gone.
    EXPECT_TRUE(panels->shown());
}

}  // namespace
