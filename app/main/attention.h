// The attention rating of headlines (how often an article's feed and title words occur among the
// articles the user starred or archived) and the grouping of near-duplicate headlines under the
// first of them. Both belong to the headline list; the list is reached through TDuplicateList.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "functions.h"

class QAction;
class QObject;

namespace kelpo {
class TArticles;
class TConfiguration;
class Tkelpo;
} // namespace kelpo

// The characters that end a title word: the Windows-1252 codes of the 8-bit tokenizer read as the
// characters they stand for, so that no byte inside a UTF-8 letter ends a word.
extern const std::u32string cAttentionDelimiters;

// One qualifying word of a title: the token lower-cased and trimmed, and its stem.
struct TAttentionWord {
    std::string Token;
    std::string Stem;
};

// The word's stem, stemmed again until it no longer changes (at most 64 passes: real words settle in
// two or three, the bound keeps a crafted word from taking one pass per letter).
std::string StemUntilStable(const std::string &word);
// The title's words that count, in title order: references resolved, tokenized, lower-cased and
// trimmed; more than 3 characters, not starting with a digit, and not in the blacklist text
// (",word,word,").
std::vector<TAttentionWord> AttentionWords(const std::string &title, const std::string &blacklist);
// A number in general floating format (15 significant digits, "E" exponent as "2E-5").
std::string FloatToStrGeneral(double value);
// The hint of a rating explanation: its "<br>" as line breaks, as plain text set in a tool tip
// (a title can bring "<" into a word).
QString AttentionToolTip(const std::string &explanation);
// The text of column "R": the rating rounded (halves to even) when above 0, else " ".
QString AttentionRatingText(double rating);

// The rows of the headline list as duplicate discovery walks them. A row handle stays valid while
// the list's duplicate stamp is unchanged: whatever frees, moves or reorders rows during the message
// loop (a delete, an archive move, a fill, a sort) changes it, and the discovery stops.
class TDuplicateList {
public:
    using Row = void *;
    virtual ~TDuplicateList() = default;
    // The first child of the row (of the root for null); null when it has none.
    virtual Row FirstChild(Row parent) = 0;
    virtual Row NextSibling(Row row) = 0;
    // Null for a root row.
    virtual Row ParentRow(Row row) = 0;
    // An article row with its article (group rows and rows without article are not).
    virtual bool IsArticleRow(Row row) = 0;
    // The article's title as stored.
    virtual std::string RowTitle(Row row) = 0;
    // Moves the row (with anything under it) to be the last child of parent.
    virtual void MoveToLastChild(Row row, Row parent) = 0;
    virtual void DeleteRow(Row row) = 0;
    // One pass of the message loop.
    virtual void ProcessMessages() = 0;
    // The main window's duplicate stamp: -1 or the stamp of the running discovery.
    virtual int64_t DuplicateStamp() = 0;
    virtual void SetDuplicateStamp(int64_t stamp) = 0;
    // Appends to the text of status panel 1.
    virtual void AppendStatusText(const QString &text) = 0;
};

// A stamp for a new duplicate discovery: one counter for every list and command, so two
// discoveries never share a stamp.
int32_t NewDuplicateStamp();

// The main window's attention model and settings, with the rating and duplicate discovery.
class TAttention {
public:
    explicit TAttention(kelpo::Tkelpo *engine);

    // enableattention, attention_wordblacklist, maxdistance (not a whole number: 20) and
    // autoduplicatediscovery from section misc.
    void ReadSettings(kelpo::TConfiguration &configuration);

    // Builds the model from every starred article and every article of an archive feed, unless both
    // indexes hold entries already.
    void init_attention_rating();
    // Fills the model from the list (both indexes and both counts emptied first).
    void tokenize(kelpo::TArticles &list, functions::TAttentionData &model) const;
    // The rating of a title of that feed, 0 without model; explanation gets its lines ("<br>" after
    // each).
    double attention_calculate_rating(const std::string &title, int32_t feedId,
                                      std::string &explanation) const;
    // A star was toggled: the model is emptied and, while the feature is on, built again.
    void ResetAttentionModel();

    // Groups near-duplicate headlines under the first of them; stops quietly once the list's stamp
    // is no longer the given one.
    void discoverduplicates(TDuplicateList &list, int64_t stamp);
    // A new stamp for the list, then discoverduplicates with it ("Discover related articles", and
    // after a fill when autoduplicatediscovery is on).
    void action_discoverrelatedExecute(TDuplicateList &list);
    // The action "Discover related articles" (Ctrl+D), named action_discoverrelated.
    static QAction *NewDiscoverRelatedAction(QObject *parent);

    bool FAttentionEnabled = false;
    std::string FAttentionBlacklist = ",,";
    int FMaxDistance = 20;
    bool FAutoDuplicateDiscovery = false;
    functions::TAttentionData FAttentionData;

private:
    kelpo::Tkelpo *FEngine;
};
