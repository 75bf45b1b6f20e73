/*
 * Checks the text table in four languages, both as a lookup and as data. Lookups go through
 * tr_in() with a given language code and tr() with the process's own, which ui_language() keeps
 * after its first use; ui_language_of() reduces a locale name to one of the four codes. The table
 * tests walk text_groups(), hold the rows to shared rules on marks, quotes and spacing, and
 * compare chosen rows word for word. Strings are compared as UTF-8 bytes, and lookups return
 * views, so some tests also look at whose storage a view points to.
 */
#include "lib/texts.hpp"

#include "platform/locale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

// Two bytes in UTF-8, C2 A0, so size() is 2 and the checks below step back by that much.
constexpr std::string_view k_nbsp = "\u00A0";

// Filled by position, here and in the tables below, so the order ru, en, fr, de must match at each
// place.
struct Languages {
    std::string_view ru, en, fr, de;
};

Languages texts_of(std::string_view key) {
    return {lib::tr_in(key, "ru"), lib::tr_in(key, "en"), lib::tr_in(key, "fr"), lib::tr_in(key, "de")};
}

std::vector<std::string_view> all_texts(const lib::TextRow& row) { return {row.ru, row.en, row.fr, row.de}; }

// The "{...}" marks of a text, sorted, so that translations can be compared with the English text.
std::vector<std::string> marks_of(std::string_view text) {
    std::vector<std::string> marks;
    // The search resumes one byte after the opening brace, not after the closing one, so in
    // "{a{b}" both "{a{b}" and "{b}" are listed.
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        marks.emplace_back(text.substr(open, close - open + 1));
    }
    // Word order differs between languages, so position is dropped here. Repeats stay: {name} used
    // once where English has it twice does not compare equal.
    std::sort(marks.begin(), marks.end());
    return marks;
}

// Every byte of `sign` in `text` must come right after a no-break space.
bool every_sign_after_nbsp(std::string_view text, char sign) {
    // Searching for a single byte is sound for ASCII signs, as UTF-8 never uses those bytes inside
    // a longer character. A text without the sign passes.
    for (std::size_t at = text.find(sign); at != std::string_view::npos; at = text.find(sign, at + 1)) {
        // The size test comes first because at - 2 would wrap round for a sign in the first two
        // bytes, and substr would throw. In "appel", no-break space, "?" the sign is at byte 7 and
        // the two bytes from 5 are compared.
        if (at < k_nbsp.size() || text.substr(at - k_nbsp.size(), k_nbsp.size()) != k_nbsp) return false;
    }
    return true;
}

TEST(Texts, MissingKeyComesBackUnchangedInEveryLanguage) {
    // The last four are near misses of real keys: other capitals, a trailing space or an extra
    // part must not find the row.
    const std::string_view keys[] = {"no.such.key", "", "About", "about ", "updates.Title", "quit.title.x"};
    const std::string_view languages[] = {"ru", "en", "fr", "de", "RU", "es", ""};
    for (std::string_view key : keys) {
        for (std::string_view language : languages) {
            SCOPED_TRACE(std::string(key) + " in '" + std::string(language) + "'");
            const std::string_view text = lib::tr_in(key, language);
            EXPECT_EQ(text, key);
            // The answer is the caller's own key, not a copy.
            EXPECT_EQ(text.data(), key.data());
        }
        EXPECT_EQ(lib::tr(key), key);
    }
}

TEST(Texts, LanguageCodeIsTakenExactly) {
    struct Case {
        std::string_view name;
        std::string_view language;
        std::string_view expected;
    };
    // tr_in() does no clean-up of the code: what is not exactly one of the four gets the English
    // text, so ru-RU would have to go through ui_language_of() first to get Russian.
    const Case cases[] = {
        {"russian", "ru", "Файл скачан"},
        {"english", "en", "File downloaded"},
        {"french", "fr", "Fichier téléchargé"},
        {"german", "de", "Datei geladen"},
        {"region suffix", "ru-RU", "File downloaded"},
        {"capitals are not folded", "RU", "File downloaded"},
        {"capital german", "DE", "File downloaded"},
        {"unknown language", "es", "File downloaded"},
        {"empty code", "", "File downloaded"},
        {"one byte", "r", "File downloaded"},
        {"trailing space", "fr ", "File downloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::tr_in("download.done", c.language), c.expected);
    }
}

TEST(Texts, UiLanguageOfCandidate) {
    struct Case {
        std::string_view name;
        std::string_view candidate;
        std::string_view expected;
    };
    // The rows follow one rule: the first two bytes, lowercased, must be one of the four codes, so
    // Ru_RU.UTF-8 gives Ru, then ru. Anything else, such as POSIX with its po, falls back to en.
    // The cut must also fall between characters, so de followed by the byte 80 is refused while de
    // followed by C3 A9 is accepted.
    const Case cases[] = {
        {"region cut off", "de-CH", "de"},
        {"script is not a language of ours", "zh-Hans", "en"},
        {"portuguese", "pt-BR", "en"},
        {"capitals lowercased", "FR", "fr"},
        {"mixed case with locale suffix", "Ru_RU.UTF-8", "ru"},
        {"posix locale name", "en_US.UTF-8", "en"},
        {"exactly two bytes", "ru", "ru"},
        {"empty", "", "en"},
        {"one byte", "d", "en"},
        {"C locale", "C", "en"},
        {"POSIX", "POSIX", "en"},
        // "de" followed by a stray continuation byte: the cut would end inside a character.
        {"third byte continues a character", "de\x80", "en"},
        // "dé": the second character starts at byte 1 and runs into byte 2.
        {"character straddles the cut", "d\xC3\xA9-CH", "en"},
        // "de" followed by a two-byte character: the cut is on a boundary.
        {"multibyte character after the cut", "de\xC3\xA9", "de"},
        {"two-byte character alone", "\xC3\xA9", "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::ui_language_of(c.candidate), c.expected);
    }
}

TEST(Texts, UiLanguageOfNeverPointsIntoTheCandidate) {
    std::string candidate = "fr_FR";
    const std::string_view language = lib::ui_language_of(candidate);
    // Text of the same length fits the buffer already there, so a view into candidate would now
    // read xx.
    candidate.assign("xx_XX");
    EXPECT_EQ(language, "fr");
}

TEST(Texts, UiLanguageIsWorkedOutOnceAndUsedByTr) {
    const std::string_view first = lib::ui_language();
    const std::set<std::string_view> ours = {"ru", "en", "fr", "de"};
    EXPECT_TRUE(ours.contains(first)) << first;

    // A later change of the person's preference must not switch the language of a running process.
    const char* saved = std::getenv("LANGUAGE");
    // Copied because setenv() may overwrite or move the text that getenv() points to; an absent
    // variable stays distinct from an empty one.
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("LANGUAGE", first == "de" ? "ru" : "de", 1);
    // LANGUAGE now names a language other than first: ru if first is de, de otherwise. Neither
    // check stops the test on failure, so the variable is put back below either way.
    EXPECT_EQ(lib::ui_language(), first);
    EXPECT_EQ(lib::tr("quit.title"), lib::tr_in("quit.title", first));
    if (old) {
        ::setenv("LANGUAGE", old->c_str(), 1);
    } else {
        ::unsetenv("LANGUAGE");
    }
}

TEST(Texts, QuotedRowsInAllFourLanguages) {
    struct Case {
        std::string_view key;
        Languages expected;
    };
    // Building with k_nbsp makes the no-break space visible. The strings must outlive the table,
    // whose views point into them.
    const std::string quit_title_fr = "Vous êtes en appel. Quitter" + std::string(k_nbsp) + "?";
    const std::string leave_title_fr = "Quitter cette page" + std::string(k_nbsp) + "?";
    const std::string write_title_fr = "Autoriser Zephyn à modifier les fichiers du dossier «" + std::string(k_nbsp) +
                                       "{name}" + std::string(k_nbsp) + "»" + std::string(k_nbsp) + "?";
    // Marks such as {name} and the & before a mnemonic stay in the text: tr_in() returns the
    // stored row and fills in nothing.
    const Case cases[] = {
        {"about", {"О программе {name}", "About {name}", "À propos de {name}", "Über {name}"}},
        {"edit", {"&Правка", "&Edit", "&Édition", "&Bearbeiten"}},
        {"quit.title",
         {"Вы в звонке. Выйти?", "You’re in a call. Quit?", quit_title_fr, "Sie sind in einem Anruf. Beenden?"}},
        {"leave.title", {"Покинуть страницу?", "Leave this page?", leave_title_fr, "Diese Seite verlassen?"}},
        {"quit.claude.text",
         {"Ответ Claude прервётся.", "Claude’s answer will stop.", "La réponse de Claude s’arrêtera.",
          "Die Antwort von Claude wird abgebrochen."}},
        {"download.done", {"Файл скачан", "File downloaded", "Fichier téléchargé", "Datei geladen"}},
        {"updates.relaunch",
         {"Перезапустить и обновить до версии {version}", "Restart to Update to {version}",
          "Redémarrer pour passer à la version {version}", "Neu starten, um auf {version} zu aktualisieren"}},
        {"zephyn.write.title",
         {"Разрешить Зефину менять файлы в папке «{name}»?", "Allow Zephyn to change files in “{name}”?",
          write_title_fr, "Zephyn erlauben, Dateien in „{name}“ zu ändern?"}},
        {"claude.tools.no", {"Отмена", "Cancel", "Annuler", "Abbrechen"}},
        {"updates",
         {"Проверить обновления…", "Check for Updates…", "Rechercher des mises à jour…", "Nach Updates suchen…"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const Languages got = texts_of(c.key);
        EXPECT_EQ(got.ru, c.expected.ru);
        EXPECT_EQ(got.en, c.expected.en);
        EXPECT_EQ(got.fr, c.expected.fr);
        EXPECT_EQ(got.de, c.expected.de);
    }
}

TEST(Texts, GroupsHoldTheirKeysInLookupOrder) {
    // One inner list per group, in the order of the table. Adding, removing or moving a row means
    // changing the list here as well.
    const std::vector<std::vector<std::string_view>> expected = {
        {"about",
         "about.comments",
         "services",
         "hide",
         "hideOthers",
         "showAll",
         "quit",
         "file",
         "exit",
         "tray.open",
         "edit",
         "undo",
         "redo",
         "cut",
         "copy",
         "paste",
         "selectAll",
         "pastePlain",
         "spelling",
         "spelling.show",
         "spelling.check",
         "spelling.typing",
         "spelling.grammar",
         "spelling.correct",
         "substitutions",
         "substitutions.show",
         "substitutions.smartCopy",
         "substitutions.quotes",
         "substitutions.dashes",
         "substitutions.text",
         "view",
         "reload",
         "home",
         "back",
         "forward",
         "zoom.actual",
         "zoom.in",
         "zoom.out",
         "fullscreen",
         "window",
         "minimize",
         "zoom",
         "closeWindow",
         "bringAllToFront",
         "claude.tools",
         "zephyn.files",
         "zephyn.folder",
         "help",
         "logs"},
        {"call.accept",
         "call.decline",
         "leave.title",
         "leave.text",
         "leave.yes",
         "leave.no",
         "quit.title",
         "quit.text",
         "quit.yes",
         "quit.no",
         "quit.claude.title",
         "quit.claude.text",
         "claude.tools.title",
         "claude.tools.text",
         "claude.tools.yes",
         "claude.tools.no",
         "claude.folder.title",
         "zephyn.files.title",
         "zephyn.files.text",
         "zephyn.folder.title",
         "zephyn.write.title",
         "zephyn.write.text",
         "claude.bypass.title",
         "claude.bypass.text",
         "download.done",
         "download.reveal",
         "download.saved",
         "unread.one",
         "unread.many",
         "call.window",
         "logs.unopened.title",
         "logs.unopened.text"},
        {"updates",
         "updates.title",
         "updates.whatsNew",
         "updates.notesUnavailable",
         "updates.none",
         "updates.failed",
         "updates.checking",
         "updates.downloading",
         "updates.relaunch",
         "updates.button",
         "updates.buttonShort",
         "updates.installPassword",
         "updates.readyNow",
         "updates.relaunchNow",
         "updates.installNow",
         "updates.later",
         "updates.afterCall",
         "updates.move",
         "updates.installFailed",
         "updates.aptUpgrade",
         "updates.aptAdd",
         "updates.available",
         "updates.offer.ready",
         "updates.offer.password",
         "updates.offer.installed",
         "updates.upToDate",
         "updates.newest",
         "updates.failed.title",
         "updates.failed.text",
         "updates.ok",
         "updates.copyCommand",
         "updates.copied"},
        {"screen.consent.title",
         "screen.consent.text",
         "screen.consent.deny",
         "screen.consent.allow",
         "screen.consent.waits",
         "screen.consent.how",
         "screen.consent.refused",
         "screen.panel.title",
         "screen.panel.stop"},
    };
    const auto groups = lib::text_groups();
    // A differing count must stop the test, as expected[g] below is indexed by the real groups.
    ASSERT_EQ(groups.size(), expected.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        SCOPED_TRACE("group " + std::to_string(g + 1));
        std::vector<std::string_view> keys;
        // The data() checks compare addresses, which is stricter than equal text: an unreachable
        // row would give back the key, and an earlier row with the same key would answer with its
        // own strings.
        for (const lib::TextRow& row : groups[g]) {
            keys.push_back(row.key);
            // Every row, the last of the last group included, is reachable and answers its own texts.
            EXPECT_EQ(lib::tr_in(row.key, "ru").data(), row.ru.data()) << row.key;
            EXPECT_EQ(lib::tr_in(row.key, "en").data(), row.en.data()) << row.key;
            EXPECT_EQ(lib::tr_in(row.key, "fr").data(), row.fr.data()) << row.key;
            EXPECT_EQ(lib::tr_in(row.key, "de").data(), row.de.data()) << row.key;
        }
        EXPECT_EQ(keys, expected[g]);
    }
}

TEST(Texts, EveryRowIsCompleteUniqueAndTypographic) {
    const std::set<std::string> allowed_marks = {"{name}",    "{path}",    "{file}",   "{count}",
                                                 "{version}", "{current}", "{command}", "{key}"};
    // Lives outside the group loop, so a key repeated in two different groups is caught too.
    std::set<std::string_view> seen;
    const auto groups = lib::text_groups();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Screen control's French keeps the ordinary spaces its texts have always had.
        const bool screen = g == 3;
        for (const lib::TextRow& row : groups[g]) {
            SCOPED_TRACE(std::string(row.key));
            EXPECT_TRUE(seen.insert(row.key).second) << "duplicate key";
            // English is the measure: its marks must come from the allowed set, and each
            // translation must have the same ones, so checking the English names covers all four
            // languages.
            const std::vector<std::string> english_marks = marks_of(row.en);
            for (const std::string& mark : english_marks) EXPECT_TRUE(allowed_marks.contains(mark)) << mark;
            for (std::string_view text : all_texts(row)) {
                EXPECT_FALSE(text.empty());
                // A translation that drops or renames a mark leaves the caller nothing to fill in.
                EXPECT_EQ(marks_of(text), english_marks) << text;
                // Three dots and straight double quotes are refused; the rows use the single
                // character … and each language's own quotation marks.
                EXPECT_EQ(text.find("..."), std::string_view::npos) << text;
                EXPECT_EQ(text.find('"'), std::string_view::npos) << text;
            }
            // The straight apostrophe is checked in English and French, whose texts write ’ as in
            // “You’re”; Russian and German are not checked for it.
            EXPECT_EQ(row.en.find('\''), std::string_view::npos) << row.en;
            EXPECT_EQ(row.fr.find('\''), std::string_view::npos) << row.fr;
            // Group index 3 is the fourth list above, the screen keys. Its French may hold no
            // no-break space at all, and the continue skips the spacing rules that demand one.
            if (screen) {
                EXPECT_EQ(row.fr.find(k_nbsp), std::string_view::npos) << row.fr;
                continue;
            }
            for (char sign : {'?', '!', ':'}) {
                EXPECT_TRUE(every_sign_after_nbsp(row.fr, sign)) << sign << " in " << row.fr;
            }
            // A « or » next to an ordinary space is refused; a quote with no space at all gets
            // through.
            EXPECT_EQ(row.fr.find("« "), std::string_view::npos) << row.fr;
            EXPECT_EQ(row.fr.find(" »"), std::string_view::npos) << row.fr;
        }
    }
}

// The program runs on Linux: what the person reads names the machine as this computer, in each language's
// own words, and never as a Mac.
TEST(Texts, OnScreenTextsNameThisComputerNotAMac) {
    // The search is by substring and by case, so Mac inside a longer word such as Machine would
    // fail while machine passes.
    for (const auto& group : lib::text_groups())
        for (const lib::TextRow& row : group)
            for (std::string_view text : all_texts(row)) EXPECT_EQ(text.find("Mac"), std::string_view::npos) << text;
    // The words may stand anywhere in the text, so the rest of the sentence is free to change.
    const struct {
        std::string_view key, language, words;
    } cases[] = {
        {"claude.tools.text", "ru", "в терминале этого компьютера"},
        {"claude.tools.text", "en", "in Terminal on this computer"},
        {"claude.tools.text", "fr", "dans le Terminal de cet ordinateur"},
        {"claude.tools.text", "de", "im Terminal dieses Computers"},
        {"zephyn.files.text", "ru", "на этом компьютере"},
        {"zephyn.files.text", "en", "on this computer"},
        {"zephyn.files.text", "fr", "sur cet ordinateur"},
        {"zephyn.files.text", "de", "auf diesem Computer"},
        {"claude.bypass.text", "ru", "на этом компьютере"},
        {"claude.bypass.text", "en", "on this computer"},
        {"claude.bypass.text", "fr", "sur cet ordinateur"},
        {"claude.bypass.text", "de", "auf diesem Computer"},
    };
    for (const auto& c : cases)
        EXPECT_NE(lib::tr_in(c.key, c.language).find(c.words), std::string_view::npos) << c.key << " " << c.language;
}

TEST(Texts, MnemonicsAndLineBreaksInEveryLanguage) {
    struct Case {
        std::string_view key;
        std::string_view prefix;
        std::string_view suffix;
    };
    // An empty prefix or suffix matches any text, so each row tests one end. The & must be the
    // first character of a menu title in each language, and {path} or {command} must be set off by
    // a blank line.
    const Case cases[] = {
        {"file", "&", ""},
        {"edit", "&", ""},
        {"view", "&", ""},
        {"window", "&", ""},
        {"help", "&", ""},
        {"zephyn.write.text", "{path}\n\n", ""},
        {"updates.aptUpgrade", "", "\n\n{command}"},
        {"updates.aptAdd", "", "\n\n{command}"},
    };
    for (const Case& c : cases) {
        const Languages got = texts_of(c.key);
        for (std::string_view text : {got.ru, got.en, got.fr, got.de}) {
            SCOPED_TRACE(std::string(c.key) + ": " + std::string(text));
            EXPECT_TRUE(text.starts_with(c.prefix));
            EXPECT_TRUE(text.ends_with(c.suffix));
            // Something has to remain besides the fixed part: {path} and two line breaks are 8
            // bytes, so that text needs at least 9.
            EXPECT_GT(text.size(), c.prefix.size() + c.suffix.size());
        }
    }
}

}  // namespace
