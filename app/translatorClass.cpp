#include "translatorClass.h"

#include "kelpo_Utilities.h"
#include "platform/xml_document.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMinimumFileSize = 512; // a file must be larger than this to count
constexpr const char *kFilePrefix = "translation_";

struct TLanguageNameEntry {
    const char *code;
    const char *name;
};

// In the order of the table's columns.
constexpr TLanguageNameEntry kLanguageNames[] = {
    {"AR", "Arabic"},    {"BG", "Bulgarian"},  {"BE", "Belarusian"},     {"BS", "Bosnian"},
    {"CS", "Czech"},     {"FI", "Finnish"},    {"FR", "French"},         {"DE", "German"},
    {"DA", "Danish"},    {"EE", "Ewe"},        {"EL", "Greek (Modern)"}, {"EN", "English"},
    {"EO", "Esperanto"}, {"ES", "Spanish"},    {"ET", "Estonian"},       {"EU", "Basque"},
    {"GA", "Irish"},     {"IT", "Italian"},    {"HE", "Hebrew"},         {"HI", "Hindi"},
    {"HU", "Hungarian"}, {"KO", "Korean"},     {"JA", "Japanese"},       {"LT", "Lithuanian"},
    {"LV", "Latvian"},   {"NL", "Dutch"},      {"NO", "Norwegian"},      {"NN", "Norwegian-Nynorsk"},
    {"PL", "Polish"},    {"PT", "Portuguese"}, {"RU", "Russian"},        {"SV", "Swedish"},
    {"SK", "Slovak"},    {"SL", "Slovenian"},  {"SR", "Serbian"},        {"SQ", "Albanian"},
    {"ZH", "Chinese"},   {"RO", "Romanian"},   {"TR", "Turkish"},        {"PT-BR", "Brazilian Portuguese"},
    {"FA", "Persian"},   {"FY", "Frisian"},    {"GR", "Greek"},          {"CA", "Catalan"},
    {"GL", "Galician"},  {"UA", "Ukrainian"},
};
static_assert(sizeof(kLanguageNames) / sizeof(kLanguageNames[0]) == 46);

// Characters 0x80..0x9F of Windows-1252 (0 where the code page has none).
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

unsigned char toCp1252(char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<unsigned char>(c);
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c)
            return static_cast<unsigned char>(0x80 + i);
    return '?'; // not in the code page
}

// Upper case within Windows-1252, as the Western locale has it (ß, µ and ƒ have no upper case there).
unsigned char upperCp1252(unsigned char b) {
    if (b >= 'a' && b <= 'z')
        return static_cast<unsigned char>(b - 0x20);
    if (b >= 0xE0 && b <= 0xFE && b != 0xF7)
        return static_cast<unsigned char>(b - 0x20);
    switch (b) {
    case 0x9A:
        return 0x8A; // š
    case 0x9C:
        return 0x8C; // œ
    case 0x9E:
        return 0x8E; // ž
    case 0xFF:
        return 0x9F; // ÿ
    default:
        return b;
    }
}

// UTF-8 to Windows-1252 bytes; malformed sequences and characters outside the code page become "?".
std::string utf8ToCp1252(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        int extra;
        char32_t c;
        if (lead < 0x80) {
            extra = 0;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            c = lead & 0x07;
        } else {
            out += '?';
            ++i;
            continue;
        }
        bool good = true;
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
                good = false;
                break;
            }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (!good) {
            out += '?';
            ++i;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        out += static_cast<char>(toCp1252(c));
    }
    return out;
}

bool startsWithNoCase(const std::string &text, const char *prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= text.size())
            return false;
        const char a = text[i];
        const char b = prefix[i];
        const char la = (a >= 'A' && a <= 'Z') ? static_cast<char>(a + 32) : a;
        if (la != b)
            return false;
    }
    return true;
}

// The file name without its last extension, less everything up to the first "_", trimmed, upper case.
std::string languageCodeOfFile(const std::string &fileName) {
    std::string stem = fileName;
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos)
        stem.erase(dot);
    const size_t underscore = stem.find('_');
    if (underscore != std::string::npos)
        stem.erase(0, underscore + 1);
    return kelpo::UpperCase(kelpo::Trim(stem));
}

std::atomic<TTranslator *> gMainTranslator{nullptr};

} // namespace

TTranslator::TTranslator(const std::string &languageCode) : TTranslator(languageCode, std::string()) {}

TTranslator::TTranslator(const std::string &languageCode, const std::string &defaultFolder)
    : defaultFolder_(kelpo::Trim(defaultFolder)) {
    ScanLanguageFiles(std::string());
    LoadLanguage(languageCode);
}

std::string TTranslator::ProgramFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fs::current_path(ec).string();
    return exe.parent_path().string();
}

std::string TTranslator::DefaultLanguageFolder() {
    return (fs::path(ProgramFolder()) / "localizations").string();
}

bool TTranslator::ScanLanguageFiles(const std::string &folder) {
    languageFiles_.clear();
    languageCodes_.clear();

    std::string dir = kelpo::Trim(folder);
    if (dir.empty())
        dir = defaultFolder_.empty() ? DefaultLanguageFolder() : defaultFolder_;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return false;

    // Sorted by name, so that the first file of a code is the same on every file system.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileError;
        if (!it->is_regular_file(fileError))
            continue;
        if (startsWithNoCase(it->path().filename().string(), kFilePrefix))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(), [](const fs::path &a, const fs::path &b) {
        return a.filename().string() < b.filename().string();
    });

    bool found = false;
    for (const fs::path &file : files) {
        std::error_code sizeError;
        const std::uintmax_t size = fs::file_size(file, sizeError);
        if (sizeError || size <= kMinimumFileSize)
            continue;
        const std::string code = languageCodeOfFile(file.filename().string());
        if (code.empty())
            continue;
        languageCodes_.push_back(code);
        languageFiles_.emplace_back(code, file.string());
        found = true;
    }
    return found;
}

void TTranslator::clearTranslations() {
    translations_.clear();
    translationIndex_.clear();
}

void TTranslator::addTranslation(const std::string &id, const std::string &text) {
    translationIndex_.try_emplace(kelpo::UpperCase(id), translations_.size());
    translations_.emplace_back(id, text);
}

bool TTranslator::LoadLanguage(const std::string &languageCode) {
    currentLanguage_ = kelpo::UpperCase(languageCode);
    if (currentLanguage_.empty())
        return false;

    std::string path;
    for (const auto &[code, file] : languageFiles_) {
        if (code == currentLanguage_) {
            path = file;
            break;
        }
    }
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        return false; // keeps what was loaded before

    clearTranslations();
    try {
        const platform::xml::Document doc = platform::xml::Document::parseFile(path);
        if (!doc.ok() || doc.root().name() != "nyrvo")
            return false;
        // A parse error ends the load where it was met: what comes before it stays.
        int errorLine = INT_MAX;
        for (const auto &error : doc.errors())
            errorLine = std::min(errorLine, error.line > 0 ? error.line : 0);
        auto beforeError = [errorLine](const platform::xml::Node &node) { return node.line() < errorLine; };

        platform::xml::Node language;
        for (platform::xml::Node child = doc.root().firstChildElement(); child;
             child = child.nextSiblingElement()) {
            if (!beforeError(child))
                return false;
            if (child.hasAttribute("language") &&
                kelpo::UpperCase(child.attribute("language")) == currentLanguage_) {
                language = child;
                break;
            }
        }
        if (!language)
            return false;
        for (platform::xml::Node item = language.firstChild(); item; item = item.nextSibling()) {
            if (!item.isElement() || item.name() != "item" || !item.hasAttribute("id"))
                continue;
            if (!beforeError(item))
                break;
            addTranslation(item.attribute("id"), item.text());
        }
    } catch (...) {
        // an unreadable file leaves the English texts
    }
    return false;
}

std::string TTranslator::Translate(const std::string & /*className*/, const std::string &englishDefault,
                                   const std::string &id, bool replaceSemicolons) const {
    const auto found = translationIndex_.find(kelpo::UpperCase(id));
    if (found == translationIndex_.end())
        return englishDefault;
    std::string text = translations_[found->second].second;
    if (text.empty())
        return englishDefault;
    if (replaceSemicolons) {
        std::string replaced;
        replaced.reserve(text.size() + 8);
        for (char c : text) {
            if (c == ';')
                replaced += "\r\n";
            else
                replaced += c;
        }
        text = std::move(replaced);
    }
    return text;
}

std::string TTranslator::LanguageName(const std::string &languageCode) {
    const std::string code = kelpo::UpperCase(languageCode);
    for (const auto &entry : kLanguageNames)
        if (code == entry.code)
            return entry.name;
    return code;
}

std::string TTranslator::TranslationId(const std::string &text) {
    std::string bytes = utf8ToCp1252(text);
    for (char &c : bytes)
        c = static_cast<char>(upperCp1252(static_cast<unsigned char>(c)));
    char id[16];
    std::snprintf(id, sizeof id, "%011X", static_cast<unsigned>(kelpo::StringHash(bytes)));
    return id;
}

namespace translatorClass {

void SetMainTranslator(TTranslator *translator) {
    gMainTranslator.store(translator);
}

TTranslator *MainTranslator() {
    return gMainTranslator.load();
}

std::string translatestring(const std::string &id, const std::string &englishDefault) {
    const TTranslator *translator = gMainTranslator.load();
    if (!translator)
        return englishDefault;
    return translator->Translate("Tform_Main", englishDefault, id, false);
}

} // namespace translatorClass
