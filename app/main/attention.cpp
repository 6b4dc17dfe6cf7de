/*
 * Rates headlines against a model of liked articles and groups headlines whose titles nearly
 * match. Building the model and rating a title both go through AttentionWords, so a word is looked
 * up under the same stem it was stored under. ReadSettings has to come before the model is built,
 * because the word blacklist decides what is counted; a later change reaches the counts only
 * through a rebuild. Duplicate discovery is separate from the model: it takes a fresh stamp, sets
 * it on the list, and walks the rows for as long as the list still shows that stamp.
 */
#include "attention.h"

#include <QAction>
#include <QKeySequence>
#include <QTextDocument>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "Tokens.h"
#include "kelpo.h"
#include "translatorClass.h"
#include "uPorterStem.h"

// In the order of the 8-bit list they replace: the right double quotation mark and the colon twice.
const std::u32string cAttentionDelimiters = {
    U'\u00AB', U'\u00BB', U',',      U' ', U'.', U':', U')', U'#', U'&',      U'$',
    U'\u2019', U'\u2026', U'\u201D', U'_', U';', U'(', U'[', U']', U'\u201D', U'/',
    U'*',      U'"',      U'-',      U'=', U':', U'!', U'?', U'\''};

namespace {

QString tr(const char *id, const char *english) {
    return QString::fromStdString(translatorClass::translatestring(id, english));
}

// Strips ASCII blanks only. The bytes of a multi-byte UTF-8 letter all lie above 0x7F, so none of
// them can be cut off. Text made of nothing but blanks becomes empty.
void trimAscii(std::string &text) {
    const char *blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(blanks) + 1);
    text.erase(0, first);
}

// A title as duplicate discovery compares it, with a folded letter count for a quick lower bound.
struct TComparedTitle {
    std::u16string Text;
    // One count per value of a code unit's low six bits, so different characters can share a
    // class: "A" (65) and U+0101 (257) both fall into class 1.
    std::array<uint16_t, 64> Counts{};
};

// References are resolved first, so a title stored with them compares equal to one stored with the
// characters themselves.
TComparedTitle compared(const std::string &title) {
    std::string resolved;
    kelpo::Tkelpo::ResolveXmlReferences(title, "", resolved);
    const QString text = QString::fromUtf8(resolved).trimmed();
    TComparedTitle result;
    // Copies the UTF-16 units, since the pointer from utf16() is valid only as long as the local
    // QString.
    result.Text.assign(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<size_t>(text.size()));
    // A count stops at 65535 instead of wrapping to 0. A capped count can only shrink the
    // difference between two titles, so the lower bound stays a lower bound.
    for (char16_t c : result.Text)
        if (result.Counts[c & 63] < UINT16_MAX)
            ++result.Counts[c & 63];
    return result;
}

// Each edit mends at most one surplus character on each side, so the larger surplus (counted over
// folded classes, which only lowers it) is at most the edit distance.
int distanceLowerBound(const TComparedTitle &a, const TComparedTitle &b) {
    // "abcd" against "abxy" has c and d as surplus on one side, x and y on the other. Two
    // replacements mend all four, so the larger side (2) is the bound; the sum (4) would exceed
    // the real distance.
    int moreInA = 0;
    int moreInB = 0;
    for (size_t i = 0; i < a.Counts.size(); ++i) {
        const int d = static_cast<int>(a.Counts[i]) - static_cast<int>(b.Counts[i]);
        if (d > 0)
            moreInA += d;
        else
            moreInB -= d;
    }
    return std::max(moreInA, moreInB);
}

// Duplicates have an edit distance strictly below ratio times the mean length. Lengths 48 and 52
// give a mean of 50; at ratio 0.2 a distance of 9 (0.18) matches and one of 10 (0.2) does not.
bool isDuplicate(const TComparedTitle &a, const TComparedTitle &b, double ratio) {
    // With a ratio of 0 even identical titles stay apart. Two empty titles are equal and therefore
    // match at any ratio above 0.
    if (a.Text == b.Text)
        return 0.0 < ratio;
    const int mean = static_cast<int>((a.Text.size() + b.Text.size()) / 2);
    // The mean is rounded down, so an empty title against one of a single character gives 0, which
    // must not reach the division below.
    if (mean == 0)
        return false;
    // A pair certainly farther apart than the limit gets the cut-off answer, which is above it.
    if (static_cast<double>(distanceLowerBound(a, b)) > mean * ratio)
        return false;
    const int distance = functions::EditDistance(a.Text, b.Text, mean, ratio);
    return static_cast<double>(distance) / mean < ratio;
}

} // namespace

std::string StemUntilStable(const std::string &word) {
    std::string stem = word;
    for (int pass = 0; pass < 64; ++pass) {
        std::string next = PorterStem(stem);
        // Trimmed before the comparison, so that a pass which adds nothing but blanks counts as
        // settled.
        trimAscii(next);
        if (next == stem)
            break;
        stem = std::move(next);
    }
    return stem;
}

// Repeated words stay in the result: tokenize counts every occurrence, while
// attention_calculate_rating skips the stems it has already seen.
std::vector<TAttentionWord> AttentionWords(const std::string &title, const std::string &blacklist) {
    std::string resolved;
    kelpo::Tkelpo::ResolveXmlReferences(title, "", resolved);
    const TTokens tokens(resolved, cAttentionDelimiters, U'<', U'>', U'/', false);
    std::vector<TAttentionWord> words;
    // Tokens are numbered from 1.
    for (int i = 1; i <= tokens.Count(); ++i) {
        const QString token = QString::fromStdString(tokens.Token(i)).toLower().trimmed();
        const auto first = token.isEmpty() ? QChar() : token.at(0);
        // Length is counted in code points, so a letter that takes two UTF-16 units counts once.
        // "the" is dropped for its length and "2024" for its digit, while "news" stays. An empty
        // token leaves here too.
        if (token.toUcs4().size() <= 3 || (first >= QLatin1Char('0') && first <= QLatin1Char('9')))
            continue;
        std::string text = token.toStdString();
        // The commas on both sides make this a whole-word match: ",today,week," rejects "today"
        // but not "day". The lower-cased token is compared, not its stem, so "weeks" passes that
        // list, and an entry with capitals matches nothing.
        if (blacklist.find("," + text + ",") != std::string::npos)
            continue;
        std::string stem = StemUntilStable(text);
        words.push_back({std::move(text), std::move(stem)});
    }
    return words;
}

// For 0.00002 the print gives "2E-05"; the sign is noted and cut, "05" loses its zero, and the
// parts are joined again as "2E-5".
std::string FloatToStrGeneral(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.15G", value);
    std::string text = buffer;
    // "2E-05" as "2E-5", "1E+20" as "1E20".
    const size_t e = text.find('E');
    if (e != std::string::npos) {
        std::string exponent = text.substr(e + 1);
        const bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+'))
            exponent.erase(0, 1);
        // Leading zeros go, but the last digit is kept, so an exponent of only zeros leaves "0".
        // The printed exponent has at least two digits, so the size minus 1 cannot wrap.
        exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        text = text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
    }
    return text;
}

QString AttentionToolTip(const std::string &explanation) {
    QString text = QString::fromStdString(explanation);
    text.replace(QStringLiteral("<br>"), QStringLiteral("\n"));
    // Each explanation line ends with a break, so the last one would leave an empty line at the
    // foot of the hint.
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString AttentionRatingText(double rating) {
    // Written as a negation so that a NaN also gives the blank. A positive rating from
    // attention_calculate_rating already includes its extra 1, so it never shows as 0.
    if (!(rating > 0))
        return QStringLiteral(" ");
    // Halves to the even neighbour, as the cut-off of the edit distance rounds.
    return QString::number(static_cast<long long>(functions::EditDistanceCutOff(rating)) - 1);
}

// The engine is only pointed to, not owned, and has to be alive whenever init_attention_rating
// runs.
TAttention::TAttention(kelpo::Tkelpo *engine) : FEngine(engine) {}

void TAttention::ReadSettings(kelpo::TConfiguration &configuration) {
    FAttentionEnabled = configuration.ReadInteger("enableattention", 0) == 1;
    // The added commas let the first and last word of the setting match like those in the middle;
    // an empty setting gives ",,".
    FAttentionBlacklist = "," + configuration.ReadString("attention_wordblacklist", "") + ",";
    FMaxDistance = configuration.ReadInteger("maxdistance", 20);
    FAutoDuplicateDiscovery = configuration.ReadString("autoduplicatediscovery", "0") == "1";
}

// Both indexes must have entries for the early return. If the chosen titles yield no qualifying
// word, the next call queries again.
void TAttention::init_attention_rating() {
    if (!FAttentionData.Feeds.empty() && !FAttentionData.Words.empty())
        return;
    // Starred articles, or articles of an archive feed.
    std::unique_ptr<kelpo::TFilter> filter(FEngine->NewFilter());
    // The children read as an infix expression, condition, joiner, condition, so they must be
    // added in this order.
    kelpo::TFilter *flagged = FEngine->NewFilter();
    flagged->SetField("articles.flag");
    flagged->Operator = kelpo::cFoEqual;
    flagged->SetDataType(kelpo::cFdInteger);
    flagged->AddValue("1");
    filter->Children.Add(flagged);
    kelpo::TFilter *joiner = FEngine->NewFilter();
    joiner->Operator = kelpo::cFoOr;
    filter->Children.Add(joiner);
    kelpo::TFilter *archived = FEngine->NewFilter();
    archived->SetField("feeds.link");
    archived->Operator = kelpo::cFoEqual;
    archived->AddValue("archive");
    filter->Children.Add(archived);
    std::shared_ptr<kelpo::TArticlesByFilter> list;
    // Only the titles: the ids of article and feed are always read, and nothing else is used.
    FEngine->GetArticlesByFilter(list, filter.get(), false, kelpo::cAcmTitle, kelpo::cFgNone, nullptr, 0,
                                 9999999, 0, "");
    // Without a list the model stays as it was.
    if (list)
        tokenize(*list, FAttentionData);
}

void TAttention::tokenize(kelpo::TArticles &list, functions::TAttentionData &model) const {
    // The counts go with the indexes: kept, they grew with every rebuild and the ratings shrank.
    model = functions::TAttentionData();
    for (int i = 0; i < list.Count(); ++i) {
        const kelpo::TArticleProperty *article = list.GetItem(i);
        // The index i, not the article's id, is what both indexes record.
        if (functions::AddToAttentionArray(model.Feeds, std::to_string(article->FeedId), i))
            ++model.FeedCount;
        for (const TAttentionWord &word : AttentionWords(article->Title, FAttentionBlacklist)) {
            functions::AddToAttentionArray(model.Words, word.Stem, i);
            ++model.WordTotal;
        }
    }
}

// Adds a feed part and one part per distinct known stem, and writes a line for each into
// explanation.
double TAttention::attention_calculate_rating(const std::string &title, int32_t feedId,
                                              std::string &explanation) const {
    double rating = 0;
    explanation.clear();
    const int feed = functions::FindInAttentionArray(FAttentionData.Feeds, std::to_string(feedId));
    if (feed >= 0 && FAttentionData.FeedCount > 0) {
        // The feed's share of 5 points: 12 articles at a FeedCount of 40 give 5 * 12 / 40 = 1.5.
        const double part =
            5.0 * static_cast<double>(FAttentionData.Feeds[static_cast<size_t>(feed)].Articles.size()) /
            FAttentionData.FeedCount;
        explanation = tr("00004A9962B", "Feed +").toStdString() + FloatToStrGeneral(part) + "<br>";
        rating = part;
    }
    std::unordered_set<std::string> seen;
    for (const TAttentionWord &word : AttentionWords(title, FAttentionBlacklist)) {
        // A stem repeated within the headline counts once, and the explanation shows the spelling
        // that came first.
        if (!seen.insert(word.Stem).second)
            continue;
        const int found = functions::FindInAttentionArray(FAttentionData.Words, word.Stem);
        if (found < 0 || FAttentionData.WordTotal <= 0)
            continue;
        // With 3 articles for the stem and a WordTotal of 400 this is 200 * 3 / 400 = 1.5.
        const double part =
            200.0 * static_cast<double>(FAttentionData.Words[static_cast<size_t>(found)].Articles.size()) /
            FAttentionData.WordTotal;
        explanation += "\"" + word.Token + "\" +" + FloatToStrGeneral(part) + "<br>";
        rating += part;
    }
    // Added only when something matched, so 0 still means no match. The explanation leaves it out:
    // parts of 1.5 and 1.5 make a rating of 4.
    if (rating > 0)
        rating += 1;
    return rating;
}

// Emptying comes first because init_attention_rating returns at once while both indexes are
// filled. With the feature off the model stays empty and every rating is 0.
void TAttention::ResetAttentionModel() {
    FAttentionData = functions::TAttentionData();
    if (FAttentionEnabled)
        init_attention_rating();
}

// Compares each candidate with those after it and moves the matches under it. A moved row heads no
// group of its own: if B resembles A and C resembles only B, then B goes under A and C stays where
// it is.
void TAttention::discoverduplicates(TDuplicateList &list, int64_t stamp) {
    using Row = TDuplicateList::Row;
    const double ratio = FMaxDistance / 100.0;
    int count = 0;
    // Climbs until the row or an ancestor has a next sibling; null means the tree is finished.
    const auto afterSubtree = [&list](Row row) -> Row {
        for (; row; row = list.ParentRow(row))
            if (Row sibling = list.NextSibling(row))
                return sibling;
        return nullptr;
    };
    const auto next = [&](Row row) -> Row {
        if (Row child = list.FirstChild(row))
            return child;
        return afterSubtree(row);
    };
    // The rows a row can be grouped with: article rows without children and not under an article,
    // in tree order. While the stamp holds only this walk moves rows, so the order is taken once and
    // kept as rows move (a moved row goes under an earlier one and drops out), and each title is
    // read once.
    struct TCandidate {
        Row Item;
        std::unique_ptr<TComparedTitle> Title;
        bool Moved = false;
    };
    std::vector<TCandidate> candidates;
    std::unordered_map<Row, size_t> position;
    // An article that already has children is no candidate, so a later run neither adds to its
    // group nor moves it.
    const auto candidate = [&list](Row row) { return list.IsArticleRow(row) && !list.FirstChild(row); };
    const auto titleOf = [&](TCandidate &c) -> const TComparedTitle & {
        if (!c.Title)
            c.Title = std::make_unique<TComparedTitle>(compared(list.RowTitle(c.Item)));
        return *c.Title;
    };
    QString status;
    try {
        for (Row row = list.FirstChild(nullptr); row;
             row = list.IsArticleRow(row) ? afterSubtree(row) : next(row))
            if (candidate(row)) {
                position.emplace(row, candidates.size());
                candidates.push_back({row, nullptr, false});
            }
        Row row = list.FirstChild(nullptr);
        while (row) {
            if (list.DuplicateStamp() != stamp)
                return;
            list.ProcessMessages();
            // The message loop may have run a handler that freed the row, so the stamp is checked
            // again before the handle is used.
            if (list.DuplicateStamp() != stamp)
                return;
            const auto at = position.find(row);
            if (at != position.end() && candidate(row)) {
                const TComparedTitle &a = titleOf(candidates[at->second]);
                for (size_t i = at->second + 1; i < candidates.size(); ++i) {
                    if (list.DuplicateStamp() != stamp)
                        return;
                    TCandidate &later = candidates[i];
                    if (later.Moved || !isDuplicate(a, titleOf(later), ratio))
                        continue;
                    // Taken before the move, after which the row's parent is the group's first
                    // article.
                    const Row formerParent = list.ParentRow(later.Item);
                    list.MoveToLastChild(later.Item, row);
                    later.Moved = true;
                    // A group row left empty is removed. It cannot be above the row being walked,
                    // since it would then still have a child.
                    if (formerParent && !list.IsArticleRow(formerParent) && !list.FirstChild(formerParent))
                        list.DeleteRow(formerParent);
                    ++count;
                }
            }
            // The next row after the inner walk: into group rows, past an article's children, which
            // are its duplicates (the new ones were compared with it already).
            row = list.IsArticleRow(row) ? afterSubtree(row) : next(row);
        }
    } catch (...) {
        // Moves made before the failure stay, and the count below includes them.
        status = QStringLiteral(" ") + tr("000004A7742", "Error");
    }
    QString text = tr("0000C914353", "Discovered %d duplicate articles");
    text.replace(QStringLiteral("%d"), QString::number(count));
    list.AppendStatusText(status + QStringLiteral(" ") + text);
}

int32_t NewDuplicateStamp() {
    // Generations, not the millisecond of the day, which repeats (main thread only).
    static int32_t generation = 0;
    // Runs from 1 to INT32_MAX and then starts at 1 again, so a stamp never equals the -1 of an
    // idle list.
    generation = generation == INT32_MAX ? 1 : generation + 1;
    return generation;
}

void TAttention::action_discoverrelatedExecute(TDuplicateList &list) {
    const int64_t stamp = NewDuplicateStamp();
    // Must be set before the walk, whose first check would otherwise end it. A second discovery
    // started from the message loop replaces the stamp and so stops the first one.
    list.SetDuplicateStamp(stamp);
    discoverduplicates(list, stamp);
}

// The parent owns the action. It comes back unconnected, so the caller has to attach the command.
QAction *TAttention::NewDiscoverRelatedAction(QObject *parent) {
    auto *action = new QAction(tr("00003A70A23", "Discover related articles"), parent);
    action->setObjectName(QStringLiteral("action_discoverrelated"));
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
    return action;
}
