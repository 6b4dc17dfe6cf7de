/*
 * Checks the translator from end to end: the id computed from an English text, the scan of a
 * folder for translation files, the loading of one language and the lookup with its English
 * fallback. Tests that need files write them to a temporary folder with the builders below, then
 * construct a TTranslator, which scans that folder and loads the requested language at once. A
 * lookup shows whether an entry was read, because a missing one returns the default passed in. The
 * last tests turn to the shipped German file and to the main translator, which is shared state and
 * has to be cleared again.
 */
#include "translatorClass.h"

#include "kelpo_Utilities.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// The translation files shipped with the program.
fs::path shippedFolder() {
    // The build has to define this macro; the shipped folder is found two levels above the test
    // data.
    return fs::path(NYRVO_TEST_DATA_DIR) / ".." / ".." / "localizations";
}

// A translation file of the program's form, padded past the 512 bytes a file needs to count.
std::string translationFile(const std::string &languages, size_t padTo = 700) {
    // The languages text goes in verbatim, so a test can place malformed or unusual elements
    // inside the document element.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<nyrvo>\n" + languages + "</nyrvo>\n";
    // The guard keeps the unsigned subtraction from wrapping when the text is already long enough.
    // A padded file ends up one byte over padTo: the comment adds 4 + (700 - size - 7) + 4 bytes,
    // which gives 701. An unpadded one with the default padTo has at least 692, still above 512.
    if (xml.size() + 8 < padTo)
        xml += "<!--" + std::string(padTo - xml.size() - 7, 'x') + "-->\n";
    return xml;
}

std::string language(const std::string &code, const std::string &items) {
    return "  <lang language=\"" + code + "\">\n" + items + "  </lang>\n";
}

// The text is not escaped. Tests rely on this to pass entities such as &amp; through to the
// parser, or a bare ampersand that breaks it.
std::string item(const std::string &id, const std::string &text) {
    return "    <item id=\"" + id + "\">" + text + "</item>\n";
}

const std::string kUnread = "000053F1C53";  // "Unread news"
const std::string kStarred = "0000CED4DA3"; // "Starred news"

// Looks up one fixed text without semicolon replacement. Getting "Unread news" back means that no
// usable translation was loaded.
std::string unread(const TTranslator &t) {
    return t.Translate("Tform_Main", "Unread news", kUnread, false);
}

} // namespace

// An id is the hash of the upper-cased text as 11 upper-case hex digits. The empty text hashes to
// zero and still gets all 11 digits.
TEST(TranslationId, MatchesTheIdsTheProgramsTextsAreKnownBy) {
    const struct {
        const char *text;
        const char *id;
    } cases[] = {
        {"Unread news", "000053F1C53"},
        {"Starred news", "0000CED4DA3"},
        {"unread NEWS", "000053F1C53"}, // the id ignores case
        {"Do you really want to delete selected items?", "0000599B2CF"},
        {"Advance to next unread message in \"%s\"?", "0000733E5BF"},
        {"The server %s requires a username and password", "00006079F34"},
        {"This dialog box will close in %d seconds", "0000EE5A393"},
        {"", "00000000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TTranslator::TranslationId(c.text), c.id) << c.text;
}

// The input is UTF-8 but the hash is taken over single bytes, so conversion to the code page comes
// before upper-casing and hashing. Leaving out the conversion would change the id of every text
// with an accented letter.
TEST(TranslationId, HashesWesternBytesUpperCasedAsTheWesternLocaleDoes) {
    // "é" is one byte (0xE9) of the Western code page and upper-cases to "É" (0xC9); "…" is 0x85.
    EXPECT_EQ(TTranslator::TranslationId("caf\xC3\xA9"), TTranslator::TranslationId("CAF\xC3\x89"));
    // Eleven digits and the terminating zero fit in 16 bytes.
    char expected[16];
    std::snprintf(expected, sizeof expected, "%011X", kelpo::StringHash("CAF\xC9"));
    EXPECT_EQ(TTranslator::TranslationId("caf\xC3\xA9"), expected);
    std::snprintf(expected, sizeof expected, "%011X", kelpo::StringHash("WAIT\x85"));
    EXPECT_EQ(TTranslator::TranslationId("Wait\xE2\x80\xA6"), expected);
    // Outside the code page a character counts as "?", as does a broken sequence.
    EXPECT_EQ(TTranslator::TranslationId("\xE4\xB8\xAD"), TTranslator::TranslationId("?"));
    EXPECT_EQ(TTranslator::TranslationId("a\xFF"), TTranslator::TranslationId("A?"));
    // Every id starts with "0000": the hash never exceeds 28 bits.
    EXPECT_EQ(TTranslator::TranslationId(std::string(300, '\xFE')).substr(0, 4), "0000");
}

// A code without a known name is returned upper-cased, so "xx" gives "XX" and the empty code stays
// empty. GR and EL are separate entries with names of their own.
TEST(LanguageName, NamesKnownCodesInAnyCaseAndShowsOthersUpperCased) {
    const struct {
        const char *code;
        const char *name;
    } cases[] = {
        {"DE", "German"},
        {"de", "German"},
        {"pt-br", "Brazilian Portuguese"},
        {"EE", "Ewe"},
        {"GR", "Greek"},
        {"el", "Greek (Modern)"},
        {"NN", "Norwegian-Nynorsk"},
        {"UA", "Ukrainian"},
        {"AR", "Arabic"},
        {"xx", "XX"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TTranslator::LanguageName(c.code), c.name) << c.code;
}

// The scan judges a file by its name and size alone; the blank-filled files below show that the
// content is not looked at until a language is loaded.
TEST(TranslatorScan, TakesTranslationFilesLargerThan512BytesWithTheirCodes) {
    TempDir dir;
    const std::string de = translationFile(language("de", item(kUnread, "Ungelesen")));
    dir.write("translation_de.xml", de);
    dir.write("translation_pt-br.xml", translationFile(""));
    dir.write("Translation_FR.xml", translationFile(""));   // the name is matched without case
    dir.write("translation_ es .lng", translationFile("")); // the code is trimmed
    dir.write("translation_nl", translationFile(""));       // no extension at all
    dir.write("translation_.xml", translationFile(""));     // empty code: skipped
    dir.write("translations.xml", translationFile(""));     // not translation_*
    dir.write("notes_translation_it.xml", translationFile(""));
    // With padTo at 0 nothing is padded, and the bare document has 39 + 8 + 9 = 56 bytes.
    dir.write("translation_sv.xml", translationFile("", 0).substr(0, 300)); // too small
    dir.write("translation_da.xml", std::string(512, ' '));                 // 512 bytes is not enough
    dir.write("translation_fi.xml", std::string(513, ' '));                 // 513 is
    fs::create_directory(dir / "translation_ru.xml");                       // a folder is no file

    TTranslator t("en", dir.path().string());
    // The order is that of the file names compared byte by byte, not of the codes: the capital T
    // of Translation_FR.xml sorts before the small t, and the blank in "translation_ es .lng"
    // before any letter.
    const std::vector<std::string> expected = {"FR", "ES", "DE", "FI", "NL", "PT-BR"};
    EXPECT_EQ(t.LanguageCodes(), expected);
    // Stops the test here on a wrong count, so that index 2 below stays within the list.
    ASSERT_EQ(t.LanguageFiles().size(), expected.size());
    EXPECT_EQ(t.LanguageFiles()[2], std::make_pair(std::string("DE"), (dir / "translation_de.xml").string()));

    // An explicit folder wins over the default one, a blank one means the default.
    TempDir other;
    // The result tells whether any file was found. Each scan replaces the list, so an empty folder
    // leaves no codes from the previous one.
    EXPECT_FALSE(t.ScanLanguageFiles(other.path().string()));
    EXPECT_TRUE(t.LanguageCodes().empty());
    EXPECT_FALSE(t.ScanLanguageFiles((other / "missing").string()));
    EXPECT_TRUE(t.ScanLanguageFiles("  "));
    EXPECT_EQ(t.LanguageCodes(), expected);
}

// Reads the path of the running executable from the Linux proc file system, so the expected folder
// does not depend on the working directory.
TEST(TranslatorScan, DefaultFolderIsLocalizationsBesideTheProgram) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(TTranslator::ProgramFolder(), exe.parent_path().string());
    EXPECT_EQ(TTranslator::DefaultLanguageFolder(), (exe.parent_path() / "localizations").string());
}

// "translation_de.lng" sorts before "translation_de.xml", and the load takes the first entry with
// a matching code. The second file stays in the list but its texts are not used.
TEST(TranslatorScan, SameCodeTwiceIsListedTwiceAndTheFirstFileIsLoaded) {
    TempDir dir;
    dir.write("translation_de.lng", translationFile(language("de", item(kUnread, "Erste Datei"))));
    dir.write("translation_de.xml", translationFile(language("de", item(kUnread, "Zweite Datei"))));
    TTranslator t("de", dir.path().string());
    EXPECT_EQ(t.LanguageCodes(), (std::vector<std::string>{"DE", "DE"}));
    EXPECT_EQ(unread(t), "Erste Datei");
}

// English needs no file, since the default passed to Translate is already the English text. A
// missing folder has to be as harmless as an empty one.
TEST(TranslatorLoad, EnglishWithoutAFileGivesTheDefaults) {
    TempDir dir;
    TTranslator t("en", dir.path().string());
    EXPECT_EQ(t.CurrentLanguage(), "EN");
    EXPECT_TRUE(t.Translations().empty());
    EXPECT_EQ(unread(t), "Unread news");
    // With no folder at all, too.
    TTranslator none("en", (dir / "missing").string());
    EXPECT_EQ(none.Translate("x", "Starred news", kStarred, true), "Starred news");
}

// The setting is upper-cased when it is stored, so CurrentLanguage gives "DE" for each spelling.
TEST(TranslatorLoad, FindsTheLanguageForTheSettingInAnyCase) {
    TempDir dir;
    dir.write("translation_de.xml", translationFile(language("de", item(kUnread, "Ungelesene Nachrichten"))));
    for (const char *setting : {"de", "DE", "De"}) {
        TTranslator t(setting, dir.path().string());
        EXPECT_EQ(t.CurrentLanguage(), "DE") << setting;
        EXPECT_EQ(unread(t), "Ungelesene Nachrichten") << setting;
    }
    // The language attribute is compared without case too.
    dir.write("translation_fr.xml", translationFile(language("Fr", item(kUnread, "Non lus"))));
    TTranslator fr("fr", dir.path().string());
    EXPECT_EQ(unread(fr), "Non lus");
}

TEST(TranslatorLoad, ReadsOnlyTheFirstMatchingLanguageAndItsIdItems) {
    TempDir dir;
    // Four language elements in this order: another language, one without the attribute, the one
    // to be read, and a second German one. The first two show that the search goes on past
    // elements that do not match, the last that it stops after a match.
    const std::string languages =
        "  <lang language=\"fr\">" + item(kUnread, "Non lus") + "</lang>\n" + "  <lang>" +
        item(kUnread, "no language attribute") + "</lang>\n" +
        language("DE", item(kUnread, "Erste") + item("0000ced4da3", "Markiert") +
                           item(kUnread, "Zweite der Id") +
                           "    <item>ohne Id</item>\n    <entry id=\"0000000000A\">kein item</entry>\n" +
                           item("0000000000B", "") + "    text between items\n" +
                           item("0000000000C", "Ein &amp; zwei &lt;drei&gt; &#x263A;")) +
        language("de", item(kUnread, "zweite Sprache") + item("0000000000D", "nur in der zweiten"));
    dir.write("translation_de.xml", translationFile(languages));
    TTranslator t("de", dir.path().string());

    EXPECT_EQ(unread(t), "Erste");                                            // first line of an id wins
    EXPECT_EQ(t.Translate("x", "Starred news", kStarred, false), "Markiert"); // id matched without case
    EXPECT_EQ(t.Translate("x", "def", "0000000000A", false), "def");          // not an item element
    EXPECT_EQ(t.Translate("x", "def", "0000000000B", false), "def");          // empty translation
    EXPECT_EQ(t.Translate("x", "def", "0000000000C", false), "Ein & zwei <drei> \xE2\x98\xBA");
    EXPECT_EQ(t.Translate("x", "def", "0000000000D", false), "def"); // second element of the language
    // Five are kept: the two kUnread items, 0000ced4da3, 0000000000B and 0000000000C. The item
    // with empty text is stored as well; it is the lookup that falls back to the default for it.
    EXPECT_EQ(t.Translations().size(), 5u); // both lines of kUnread, the id-less item is not among them
}

// A semicolon stands for a line break in a translation, and each becomes CR LF on request. The
// replacement applies only to a text found in the file.
TEST(TranslatorLoad, ReplacesSemicolonsOnlyWhenAsked) {
    TempDir dir;
    dir.write("translation_de.xml", translationFile(language("de", item(kUnread, "Eins;Zwei;Drei"))));
    TTranslator t("de", dir.path().string());
    EXPECT_EQ(t.Translate("x", "Unread news", kUnread, false), "Eins;Zwei;Drei");
    EXPECT_EQ(t.Translate("x", "Unread news", kUnread, true), "Eins\r\nZwei\r\nDrei");
    // The English default is never changed.
    EXPECT_EQ(t.Translate("x", "a;b", "0000000000F", true), "a;b");
}

// The new language code is stored even when loading fails, so CurrentLanguage and the loaded texts
// can belong to different languages.
TEST(TranslatorLoad, SwitchingToALanguageWhoseFileIsGoneKeepsTheLoadedTexts) {
    TempDir dir;
    dir.write("translation_de.xml", translationFile(language("de", item(kUnread, "Ungelesen"))));
    dir.write("translation_fr.xml", translationFile(language("fr", item(kUnread, "Non lus"))));
    TTranslator t("de", dir.path().string());
    // Removed after the constructor has scanned the folder, so that FR was listed while its file
    // existed.
    fs::remove(dir / "translation_fr.xml");
    EXPECT_FALSE(t.LoadLanguage("fr"));
    EXPECT_EQ(t.CurrentLanguage(), "FR");
    EXPECT_EQ(unread(t), "Ungelesen");
    // A code without any file, and the empty code, keep them as well.
    t.LoadLanguage("it");
    EXPECT_EQ(t.CurrentLanguage(), "IT");
    t.LoadLanguage("");
    EXPECT_EQ(t.CurrentLanguage(), "");
    EXPECT_EQ(unread(t), "Ungelesen");
}

// Dropping the old texts happens before the new file proves usable. A faulty file therefore leads
// back to English, unlike a missing one, which leaves the old language in place.
TEST(TranslatorLoad, FaultyFilesLeaveTheEnglishTexts) {
    const struct {
        const char *what;
        std::string content;
    } cases[] = {
        {"another document element",
         "<?xml version=\"1.0\"?>\n<other>\n" + language("de", item(kUnread, "Ungelesen")) + "</other>\n"},
        {"no element of the language", translationFile(language("fr", item(kUnread, "Non lus")))},
        {"not XML", std::string(600, '#')},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string content = c.content;
        // Only the first case is short enough to need this. Without the extra 607 bytes it would
        // be too small to be listed, and the load would not reach its wrong document element. XML
        // allows a comment after that element.
        if (content.size() <= 512)
            content += "<!--" + std::string(600, 'x') + "-->";
        dir.write("translation_fr.xml", translationFile(language("fr", item(kUnread, "Non lus"))));
        dir.write("translation_de.xml", content);
        TTranslator t("fr", dir.path().string());
        // Confirms that French was loaded; otherwise the English result below would prove nothing.
        ASSERT_EQ(unread(t), "Non lus");
        t.LoadLanguage("de"); // the file exists, so what was loaded is dropped
        EXPECT_EQ(unread(t), "Unread news") << c.what;
        EXPECT_TRUE(t.Translations().empty()) << c.what;
    }
}

// The bare ampersand makes the second item malformed. Items completed before the error stay, while
// the broken one and those behind it fall back to their defaults.
TEST(TranslatorLoad, AParseErrorEndsTheLoadWhereItIsMet) {
    TempDir dir;
    const std::string languages =
        language("de", item(kUnread, "Ungelesen") + item(kStarred, "Markiert & kaputt") +
                           item("0000000000C", "danach"));
    dir.write("translation_de.xml", translationFile(languages));
    TTranslator t("de", dir.path().string());
    EXPECT_EQ(unread(t), "Ungelesen");
    EXPECT_EQ(t.Translate("x", "Starred news", kStarred, false), "Starred news");
    EXPECT_EQ(t.Translate("x", "after", "0000000000C", false), "after");
}

TEST(TranslatorShipped, GermanFileIsListedAndTranslates) {
    TTranslator t("de", shippedFolder().string());
    EXPECT_GT(fs::file_size(shippedFolder() / "translation_de.xml"), 512u);
    EXPECT_NE(std::find(t.LanguageCodes().begin(), t.LanguageCodes().end(), "DE"), t.LanguageCodes().end());
    EXPECT_EQ(unread(t), "Ungelesene Nachrichten");
    EXPECT_EQ(t.Translate("x", "Cancel", "0000476279C", false), "Abbrechen");
    ASSERT_GE(t.Translations().size(), 20u);
    // Translations keeps repeated ids, and a lookup uses the first, so a repeated id in the
    // shipped file would be a text nobody sees.
    std::set<std::string> ids;
    for (const auto &[id, text] : t.Translations()) {
        // Checks the form TranslationId produces, 11 digits beginning with four zeros. An id of
        // another form could not match a computed one.
        EXPECT_EQ(id.size(), 11u) << id;
        EXPECT_EQ(id.substr(0, 4), "0000") << id;
        EXPECT_TRUE(ids.insert(id).second) << "twice: " << id;
        EXPECT_FALSE(text.empty()) << id;
    }
}

// Here the id comes first and the default second, the reverse of Translate. Without a main
// translator the default is returned.
TEST(TranslatorMain, TranslatestringUsesTheMainWindowsTranslator) {
    TempDir dir;
    dir.write("translation_de.xml", translationFile(language("de", item(kUnread, "Ein;Zwei"))));
    TTranslator t("de", dir.path().string());
    translatorClass::SetMainTranslator(nullptr);
    EXPECT_EQ(translatorClass::translatestring(kUnread, "Unread news"), "Unread news");
    translatorClass::SetMainTranslator(&t);
    EXPECT_EQ(translatorClass::translatestring(kUnread, "Unread news"), "Ein;Zwei"); // no replacement
    // The translator is a local variable, so the shared pointer has to be cleared before it goes
    // out of scope.
    translatorClass::SetMainTranslator(nullptr);
}
