/*
 * Exercises one shared look, an accent with an optional page language, through its setter, its
 * one-line text form, its kept file and its command. The look belongs to the module and not to an
 * object, so the fixture resets it around each test and some loops reset it between cases. Tests
 * of the kept file and the command run setup first, which loads that file, and then dispatch a
 * captured call against a context holding the frontend address. Results are read from the answer,
 * the file's bytes and, for refused files, the log.
 */
#include "lib/app_look.hpp"

#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/invoke_capture.hpp"
#include "support/refused_file.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using app_look::Accent;

// The home is a member, so it exists before SetUp runs and is destroyed after TearDown: both
// resets happen while the temporary home is in place.
class Look : public ::testing::Test {
protected:
    void SetUp() override { app_look::reset(); }
    void TearDown() override { app_look::reset(); }
    test_support::TempHome home;
};

// The answer is a known two-letter language in lower case, whatever case came in, and what follows
// the two letters is dropped: Fr_CA gives fr.
TEST_F(Look, PageLanguageTakesTheFirstTwoBytesOfKnownLanguages) {
    struct Case {
        const char* text;
        std::optional<std::string_view> accepted;
    };
    const Case cases[] = {
        {"en", "en"},
        {"en-US", "en"},
        {"DE", "de"},
        {"Fr_CA", "fr"},
        {"ru", "ru"},
        {"pt", std::nullopt},
        {"e", std::nullopt},
        {"", std::nullopt},
        {"xx", std::nullopt},
        {"de\xc3\xa9", "de"},
        // The third byte continues a character: no language starts there.
        {"d\xc3\xa9", std::nullopt},
        {"en\x80", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from no language lets the getter below show what this text did, and not what
        // the previous case left.
        app_look::reset();
        // Setter and getter have to agree: a refused text answers nullopt and leaves the language
        // unset.
        EXPECT_EQ(app_look::set_page_language(c.text), c.accepted);
        EXPECT_EQ(app_look::page_language(), c.accepted);
    }
}

// The first word is the accent and the second the language, split at any run of white space, and
// further words are ignored. The two are judged apart: "Sky en" loses its accent to the fallback
// fog, since accents match by exact case, yet keeps en.
TEST_F(Look, TheFileIsReadAsWords) {
    struct Case {
        const char* text;
        Accent accent;
        std::optional<std::string_view> language;
        const char* file;
    };
    const Case cases[] = {
        {"sky", Accent::sky, std::nullopt, "sky -"},   {"fog fr-CA", Accent::fog, "fr", "fog fr"},
        {"sky -", Accent::sky, std::nullopt, "sky -"}, {"  sky\n de  extra", Accent::sky, "de", "sky de"},
        {"blue en", Accent::fog, "en", "fog en"},      {"Sky en", Accent::fog, "en", "fog en"},
        {"", Accent::fog, std::nullopt, "fog -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        app_look::reset();
        app_look::load(c.text);
        EXPECT_EQ(app_look::accent(), c.accent);
        EXPECT_EQ(app_look::page_language(), c.language);
        // What would be saved is the normalised look: fr-CA comes back as fr, and a missing
        // language becomes a dash, which load reads as no language again.
        EXPECT_EQ(app_look::file_text(), c.file);
    }
}

TEST_F(Look, SetupLoadsTheKeptLook) {
    auto path = app_look::look_file_path();
    ASSERT_TRUE(path);
    // The helper takes a path relative to the home, while look_file_path gives a full one.
    home.write(std::filesystem::relative(*path, home.path()), "sky ru");
    shell::App app({"app.test", "Test", "1"}, {});
    ASSERT_TRUE(app_look::setup(app));
    EXPECT_EQ(app_look::accent(), Accent::sky);
    EXPECT_EQ(app_look::page_language(), "ru");
}

// An ignored call still answers ok with null, so the file on disk is what tells whether the change
// counted.
TEST_F(Look, TheCommandCountsOnlyTheMainWindowsOwnPage) {
    shell::App app({"app.test", "Test", "1"}, {});
    ASSERT_TRUE(app_look::setup(app));
    lib::AppContext context;
    context.frontend_url = "https://app.murmurly.chat/";
    auto path = *app_look::look_file_path();
    auto call = [&](nlohmann::json args, std::string window = "main", std::string url = "https://app.murmurly.chat/") {
        auto [invoke, answer] = test_support::make_invoke("app_look", std::move(args), window, url);
        // The answer is read as soon as dispatch returns, so the command has to answer before
        // that.
        EXPECT_TRUE(lib::dispatch(context, std::move(invoke)));
        return *answer;
    };
    struct Case {
        const char* name;
        nlohmann::json args;
        std::string window;
        std::string url;
        std::optional<std::string> file;  // nullopt: no file written
    };
    // The order of the cases matters, as the look is not reset between them: the unknown accent
    // pink leaves the sky set one case earlier, and so "language alone" writes "sky fr".
    const Case cases[] = {
        {"secondary window", {{"accent", "sky"}, {"lang", "de"}}, "call-1", "https://app.murmurly.chat/call", {}},
        {"foreign page", {{"accent", "sky"}, {"lang", "de"}}, "main", "https://evil.net/", {}},
        {"api page", {{"accent", "sky"}, {"lang", "de"}}, "main", "https://app.murmurly.chat/api/v1/x", {}},
        {"nothing accepted", {{"accent", "blue"}, {"lang", "xx"}}, "main", "https://app.murmurly.chat/", {}},
        {"accent alone", {{"accent", "sky"}, {"lang", ""}}, "main", "https://app.murmurly.chat/", "sky -"},
        {"language alone", {{"accent", "pink"}, {"lang", "fr-FR"}}, "main", "https://app.murmurly.chat/", "sky fr"},
        {"both", {{"accent", "fog"}, {"lang", "en"}}, "main", "https://app.murmurly.chat/", "fog en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file makes its presence afterwards proof of a write by this very case; the
        // look in memory stays.
        std::filesystem::remove(path);
        test_support::Answer answer = call(c.args, c.window, c.url);
        EXPECT_TRUE(answer.ok);
        EXPECT_EQ(answer.payload, "null");
        if (c.file) EXPECT_EQ(test_support::read_file(path), *c.file);
        else EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Arguments are checked whoever calls.
    test_support::Answer missing = call({{"accent", "sky"}}, "call-1", "https://evil.net/");
    // The language is missing altogether, which fails even from a foreign page, where a
    // well-formed call is answered ok and ignored.
    EXPECT_FALSE(missing.ok);
    // Here window and page are right, but the accent is a number instead of a string.
    test_support::Answer wrong = call({{"accent", 1}, {"lang", "en"}});
    EXPECT_FALSE(wrong.ok);
}

// A look file that its reader refuses is moved aside by the setup's load, which says so in the log, and never
// written over; the change then reads back. With every name aside taken it stays whole: no change goes over it.
TEST_F(Look, ARefusedFileIsSetAsideNeverWrittenOver) {
    shell::App app({"app.test", "Test", "1"}, {});
    lib::AppContext context;
    context.frontend_url = "https://app.murmurly.chat/";
    const std::filesystem::path path = *app_look::look_file_path();
    const std::filesystem::path log = test_support::app_log(home.path());
    (void)test_support::open_app_log(home.path());
    // Each refused text runs twice: with no name aside taken, and with 99 taken, after which setup
    // finds no name to move the file to.
    for (const auto& c : test_support::refused_files(4096)) {
        for (int taken : {0, 99}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", names aside taken: " << taken);
            app_look::reset();
            // With the old log gone, the text read below comes from this round, so its last line
            // is the one about this file.
            std::filesystem::remove(log);
            test_support::put_refused_beside(path, c.text, taken);
            ASSERT_TRUE(app_look::setup(app));
            const std::string told = test_support::read_file(log);
            EXPECT_NE(told.find(" look refused ("), std::string::npos) << told;
            EXPECT_TRUE(told.ends_with(taken > 0 ? ": nothing is saved over it\n" : ": moved aside as look.bad\n"))
                << told;
            auto [invoke, answer] = test_support::make_invoke("app_look", {{"accent", "sky"}, {"lang", "fr"}}, "main",
                                                              "https://app.murmurly.chat/");
            EXPECT_TRUE(lib::dispatch(context, std::move(invoke)));
            // The command is still handled when the file could not be moved; the refused bytes
            // must simply stand unchanged at their own name.
            if (taken > 0) {
                EXPECT_TRUE(test_support::refused_stands_at(path, c.text)) << "written over";
                continue;
            }
            EXPECT_EQ(test_support::read_file(path), "sky fr");
            // The refused bytes have to survive the move, under the first of the names aside.
            EXPECT_TRUE(test_support::refused_stands_at(test_support::aside_name(path, 1), c.text));
        }
    }
}

// The setup's load is the one look at what stands at the file's name: what is put there later is written over
// unread.
TEST_F(Look, AChangeDoesNotReadTheFileAgain) {
    shell::App app({"app.test", "Test", "1"}, {});
    lib::AppContext context;
    context.frontend_url = "https://app.murmurly.chat/";
    const std::filesystem::path path = *app_look::look_file_path();
    home.write(std::filesystem::relative(path, home.path()), "sky ru");
    ASSERT_TRUE(app_look::setup(app));
    // This lands after setup has loaded "sky ru", so the module has no word of it unless it looks
    // again.
    test_support::put_refused(path, std::string(4097, '1'));
    auto [invoke, answer] =
        test_support::make_invoke("app_look", {{"accent", "fog"}, {"lang", "en"}}, "main", "https://app.murmurly.chat/");
    EXPECT_TRUE(lib::dispatch(context, std::move(invoke)));
    EXPECT_EQ(test_support::read_file(path), "fog en");
    // A second look would have met a refused file and moved it to this name.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).concat(".bad")));
}

}  // namespace
