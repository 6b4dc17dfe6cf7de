// Which of a list of articles each of several smart-feed filters matches, asked of the database at
// once: one statement reads the articles by id with one column per filter, instead of one count or
// fetch per filter. The unread counts of the feed tree and the notification bubbles use it for the
// articles an update brings.
//
// Usage:
//
//     std::vector<kelpo::TFilter *> filters{unreadNews, starred};
//     kelpo::TFilterMatches m = kelpo::MatchFilters(&db, filters, newIds, false);
//     for (size_t i : m.Matched[1])             // the starred ones among the new articles
//         use(m.Articles[i].Id, m.Articles[i].Unread);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelpo_Compability.h"
#include "kelpo_Struct.h"

namespace kelpo {

class TFilter;

// One stored, not deleted article among the ids asked about.
struct TFilterMatchArticle {
    int32_t Id = 0;
    int32_t FeedId = 0;
    bool Unread = false;    // readstatus 0
    TDateTime Created = -1; // -1 when the column is null
    std::string Title;      // only when asked for: as a filter fetch gives it (tags removed, "(no title)")
};

struct TFilterMatches {
    std::vector<TFilterMatchArticle> Articles; // each once, by id ascending
    // Per filter, in the order given: the indexes into Articles of the articles it matches, ascending.
    std::vector<std::vector<size_t>> Matched;
    // Per filter: it could not be compiled, bound or run (Matched is empty); the others are unaffected.
    std::vector<bool> Failed;
};

// Ids bound per execution of a statement: one prepared statement serves every block of ids, and a row
// is tested against this many values only (the database tests each row against the whole IN list).
inline constexpr size_t kFilterMatchIdsPerBlock = 64;

// Reads the articles among ids (not deleted) and tells for each filter which of them it matches, as the
// filter's own count statement with " AND articles.id IN (...)" would: the same conditions with the
// same bound values, and a filter naming feed, web page or enclosure columns matches only through the
// rows those tables join (a feed marked deleted or an OPML placeholder leaves its articles out). A
// filter that adds no condition matches every article; one that is a single condition on the feed id
// is matched by the articles' feed column, in no statement. Null filters count as failed. Filters share a
// statement while its text, its parameters and its table references stay well inside the database's
// limits; a statement that fails is split until each failing filter is alone. Errors of the database
// other than a filter's propagate.
TFilterMatches MatchFilters(TDbConnWrapper *connection, const std::vector<TFilter *> &filters,
                            const TDynIntArray &ids, bool withTitles);

// How the last call of MatchFilters on this thread split its work (for tests and benchmarks): the
// statements it ran, the executions of them (one per block of ids) and the statements the database
// refused, which were split and run again.
struct TFilterMatchStats {
    int Statements = 0;
    int Executions = 0;
    int Refused = 0;
};
const TFilterMatchStats &LastFilterMatchStats();

} // namespace kelpo
