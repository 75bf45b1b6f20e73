/*
 * Puts questions to one file-backed consent object while the answers file changes under it. A
 * missing file, text that is not JSON and a confirm that is the word "true" all count as no, and a
 * missing or null folder as none. The questions leave JSON lines in a second file, read once at
 * the end.
 */
#include "platform/consent.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

// The end-to-end build's stand-in for the person: each question reads the file afresh and is noted.
TEST(FileConsent, AnswersFromTheFileAsItStandsAtEachQuestion) {
    test_support::TempHome home;
    const std::filesystem::path file = home.path() / "answers.json";
    auto consent = platform::consent::file_consent(file);
    const platform::consent::Question question{"Allow?", "Zephyn asks", "Allow", "Cancel"};

    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        bool yes;
        std::optional<std::filesystem::path> folder;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, std::nullopt},
        {"not json", "yes", false, std::nullopt},
        {"yes and a folder", R"({"confirm": true, "folder": "/srv/proj"})", true, "/srv/proj"},
        {"no and no folder", R"({"confirm": false, "folder": null})", false, std::nullopt},
        {"a word is not a yes", R"({"confirm": "true"})", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without a file; remove just returns false when there is none, as in the
        // first row.
        std::filesystem::remove(file);
        if (c.text) home.write("answers.json", *c.text);
        EXPECT_EQ(consent->confirm(question), c.yes);
        EXPECT_EQ(consent->choose_folder("A Folder"), c.folder);
    }
    std::string asked = test_support::read_file(std::filesystem::path(file).concat(".asked"));
    // The first line is the first row's confirm, with its keys in alphabetical order and not in
    // the order of Question.
    EXPECT_EQ(asked.substr(0, asked.find('\n')),
              R"({"confirm":"Allow?","no":"Cancel","text":"Zephyn asks","yes":"Allow"})");
    EXPECT_NE(asked.find(R"({"folder":"A Folder"})"), std::string::npos);
}

}  // namespace
