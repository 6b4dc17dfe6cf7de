// The user-interface texts in the chosen language. Every text is written in English in the code; a
// translation is looked up by a short id made from the English text (TranslationId), and the English
// text is used when the loaded language has none. Translations are XML files named translation_*.*
// in the "localizations" folder beside the program, one per language.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class TTranslator {
public:
    // Scans the default folder (see DefaultLanguageFolder), then loads the language.
    explicit TTranslator(const std::string &languageCode);
    // The same with another folder in place of the default one, also for later scans of an empty folder.
    TTranslator(const std::string &languageCode, const std::string &defaultFolder);
    TTranslator(const TTranslator &) = delete;
    TTranslator &operator=(const TTranslator &) = delete;

    // Rebuilds the language-file and code lists from the translation files of the folder (the default
    // folder when it is blank) that are larger than 512 bytes. True when at least one file was taken.
    bool ScanLanguageFiles(const std::string &folder);
    // Makes the code (upper-cased) the current language, even when its file cannot be loaded, and loads
    // its translations. When the code has no file, the translations loaded before stay. Always false.
    bool LoadLanguage(const std::string &languageCode);
    // The translation of the id, or englishDefault when there is none (or it is empty). With
    // replaceSemicolons every ";" of a translation becomes CR LF. The class name is the caller's and
    // does not change the result.
    std::string Translate(const std::string &className, const std::string &englishDefault,
                          const std::string &id, bool replaceSemicolons) const;

    // The English name of a language code (any case); an unknown code comes back upper-cased.
    static std::string LanguageName(const std::string &languageCode);
    // The id of an English text: the ELF hash of its upper-case Western (Windows-1252) bytes as 11
    // upper-case hexadecimal digits. "Unread news" gives "000053F1C53".
    static std::string TranslationId(const std::string &text);

    // "localizations" in the program's folder (the folder of the running executable).
    static std::string DefaultLanguageFolder();
    // The folder of the running executable, without a trailing "/".
    static std::string ProgramFolder();

    // Upper case; set by LoadLanguage.
    const std::string &CurrentLanguage() const { return currentLanguage_; }
    // The codes of the last scan in the order the files were found (sorted by name); a code may appear
    // twice when two files carry it, and the first file of a code is the one loaded.
    const std::vector<std::string> &LanguageCodes() const { return languageCodes_; }
    // Upper-case code and full path of each file of the last scan.
    const std::vector<std::pair<std::string, std::string>> &LanguageFiles() const { return languageFiles_; }
    // Id and UTF-8 text of each translation loaded, in the order of the file.
    const std::vector<std::pair<std::string, std::string>> &Translations() const { return translations_; }

private:
    void clearTranslations();
    void addTranslation(const std::string &id, const std::string &text);

    std::string defaultFolder_; // empty: DefaultLanguageFolder()
    std::string currentLanguage_;
    std::vector<std::pair<std::string, std::string>> translations_;
    std::unordered_map<std::string, size_t> translationIndex_; // upper-case id -> first line of that id
    std::vector<std::pair<std::string, std::string>> languageFiles_;
    std::vector<std::string> languageCodes_;
};

namespace translatorClass {

// The translator the main window holds for its windows' run-time texts (not owned; may be null). The
// main window sets it whenever it replaces its translator.
void SetMainTranslator(TTranslator *translator);
TTranslator *MainTranslator();
// The main window's translatestring: the main translator's text for the id with the main window's
// class name and no ";" replacement; the English default while no translator is set.
std::string translatestring(const std::string &id, const std::string &englishDefault);

} // namespace translatorClass
