#include "kelpo_FilterMatch.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "kelpo_Filters.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"

namespace kelpo {

namespace {

// What one statement may hold, well inside what this database takes (checked): it refuses more than
// 255 table references (each keyword sub-select names two) and some 32,000 parameters, and a statement
// far beyond both ended the attachment. The text stays below 64 KB, the old interface's limit.
constexpr size_t kMaxStatementText = 60000;
constexpr int kMaxParameters = 1000;
constexpr int kMaxContexts = 200;

thread_local TFilterMatchStats gStats;

// The title as a filter fetch shows it: tags and blanks removed, "(no title)" when nothing is left or
// only the dots of an empty body.
std::string FetchTitle(const std::string &raw) {
    std::string t = Trim(StripHtmlTags(raw));
    if (t.empty() || t == "...")
        return FormatMsg(msg65149);
    return t;
}

// The feeds of a filter that is one condition "articles.feed_id = n" or "articles.feed_id in (...)", as a
// subscription's smart feed is: its articles are known from their feed column, no column is needed.
// False for any other filter; raises for a value that is no number, as binding it would.
bool OneFeedCondition(TFilter *filter, std::vector<int64_t> &feeds) {
    if (filter->Operator != cFoNone || filter->Children.Count() != 1)
        return false;
    TFilter *c = filter->Children.GetItem(0);
    if (!c || c->Children.Count() > 0 || (c->Operator != cFoEqual && c->Operator != cFoIn) ||
        c->DataType != cFdInteger || c->ValueCount() == 0 || (c->Operator == cFoEqual && c->ValueCount() > 1))
        return false;
    try {
        // The usual spelling needs no look-up.
        if (c->Field != "articles.feed_id" && CanonicalFilterField(c->Field).Name != "articles.feed_id")
            return false;
    } catch (...) {
        return false;
    }
    for (const TFilterData &v : c->Values) {
        // As the binding reads it: blanks around, an optional sign, digits.
        std::string t = Trim(v.Value);
        if (!t.empty() && t[0] == '+')
            t.erase(0, 1);
        int64_t n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || (t[0] == '-' && t.size() == 1))
            throw Exception("'" + v.Value + "' is not a valid integer value");
        feeds.push_back(n);
    }
    return true;
}

// One filter's column: the CASE over its condition, wrapped in an EXISTS over the tables it joins.
struct TColumn {
    size_t Filter = 0;          // index into the caller's filters
    bool ByFeed = false;        // matched from the feed column, in no statement
    std::vector<int64_t> Feeds; // then its feeds
    std::string Text;
    int Parameters = 0;
    int Contexts = 0;
};

// Everything of a filter its column's text and bound values come from, as text: two filters with the
// same column text and the same description match the same articles.
void Describe(const TFilter *node, std::string &out) {
    auto put = [&out](const std::string &s) { out += std::to_string(s.size()) + ':' + s; };
    out += std::to_string(node->Operator) + ',' + std::to_string(node->DataType) + ',' +
           std::to_string(node->Weight) + ',';
    put(node->Field);
    out += std::to_string(node->Values.size());
    for (const TFilterData &v : node->Values)
        put(v.Value);
    out += '(';
    for (int i = 0; i < node->Children.Count(); ++i) {
        const TFilter *c = node->Children.GetItem(i);
        if (c)
            Describe(c, out);
        else
            out += '-';
    }
    out += ')';
}

// The values a filter binds.
int ValueCount(TFilter *node) {
    if (!node)
        return 0;
    int n = node->Operator > cFoAnd && node->Operator != cFoNoTest ? node->ValueCount() : 0;
    for (int i = 0; i < node->Children.Count(); ++i)
        n += ValueCount(node->Children.GetItem(i));
    return n;
}

// The column of a filter; raises what its compilation raises. keywordCounter runs on through the
// statement, so that every keyword sub-select has names of its own.
TColumn MakeColumn(TFilter *filter, size_t index, int &keywordCounter) {
    {
        TColumn c;
        c.Filter = index;
        if (OneFeedCondition(filter, c.Feeds)) {
            c.ByFeed = true;
            return c;
        }
    }
    bool feedsJoin = false, webpagesJoin = false, enclosuresJoin = false;
    int16_t paramIndex = 0;
    std::string condition;
    const int keywordsBefore = keywordCounter;
    TFilterWorkShop::CompileFilter(filter, feedsJoin, webpagesJoin, enclosuresJoin, keywordCounter, false,
                                   paramIndex, false, nullptr, true, condition);
    TColumn c;
    c.Filter = index;
    c.Parameters = ValueCount(filter);                  // a "?" for each value
    c.Contexts = 2 * (keywordCounter - keywordsBefore); // each keyword sub-select names two tables
    if (condition.empty()) {
        c.Text.assign(1, '1'); // no condition: as "id IN (...)" alone
        return c;
    }
    if (!feedsJoin && !webpagesJoin && !enclosuresJoin) {
        c.Text = "case when (" + condition + ") then 1 else 0 end";
        return c;
    }
    // The tables the filter's statement joins (the feeds join as an unordered statement has it), here
    // correlated with the article of the row.
    std::string tables, joins;
    auto add = [&](const std::string &table, const std::string &on) {
        tables += (tables.empty() ? "" : ",") + table + " " + TableLockHint;
        joins += on + " and ";
        ++c.Contexts;
    };
    if (feedsJoin)
        add("feeds", "(feeds.feed_id=articles.feed_id+0) and (feeds.link not like 'DELMARKED:%') and "
                     "(coalesce(feeds.type_,''))!='OPML'");
    if (webpagesJoin)
        add("webpages", "(webpages.article_id=articles.id)");
    if (enclosuresJoin)
        add("enclosures", "(enclosures.article_id=articles.id)");
    c.Text = "case when exists(select 1 from " + tables + " where " + joins + "(" + condition +
             ")) then 1 else 0 end";
    return c;
}

std::string BaseColumns(bool withTitles) {
    std::string text = "SELECT articles.id,articles.feed_id,articles.readstatus,articles.created";
    if (withTitles)
        // As a filter fetch selects it: a text, not a blob.
        text +=
            ",case when articles.title='' then cast(substring(articles.body from 1 for 512) as varchar(512) "
            "character set utf8)||'...' else articles.title end";
    return text;
}

std::string StatementText(const std::vector<const TColumn *> &columns, bool withTitles) {
    std::string text = BaseColumns(withTitles);
    for (const TColumn *c : columns)
        text += ",\n" + c->Text;
    text += "\nFROM articles " + TableLockHint + "\nWHERE articles.id IN (" +
            ParamMarks(kFilterMatchIdsPerBlock) + ") AND articles.deleted=0";
    return text;
}

struct TRow {
    TFilterMatchArticle Article;
    std::vector<bool> Flags; // per column of the statement
};

// Runs one statement over every block of ids; raises on any error (the caller splits).
std::map<int32_t, TRow> RunStatement(TTranWrapper &tr, const std::vector<TFilter *> &filters,
                                     const std::vector<const TColumn *> &columns, const TDynIntArray &ids,
                                     bool withTitles) {
    TQueryWrapper q(&tr);
    const std::string text = StatementText(columns, withTitles);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        q.sql().add(text.substr(start, end - start));
        start = end + 1;
    }
    q.prepare();
    ++gStats.Statements;
    // The filters' values come first, in the order of their columns' "?".
    int16_t paramIndex = 0;
    for (const TColumn *c : columns) {
        bool f = false, w = false, e = false;
        int k = 0;
        std::string unused;
        TFilterWorkShop::CompileFilter(filters[c->Filter], f, w, e, k, false, paramIndex, true, &q, true,
                                       unused);
    }
    const int firstId = paramIndex;
    const int base = withTitles ? 5 : 4;
    std::map<int32_t, TRow> rows;
    for (size_t block = 0; block < ids.size(); block += kFilterMatchIdsPerBlock) {
        for (size_t i = 0; i < kFilterMatchIdsPerBlock; ++i) {
            // The last block repeats its last id: the statement stays the same.
            const size_t at = std::min(ids.size() - 1, block + i);
            q.setParamInt(firstId + static_cast<int>(i), ids[at]);
        }
        q.execute();
        ++gStats.Executions;
        for (; !q.eof(); q.next()) {
            TRow r;
            r.Article.Id = q.fieldAsInt(0);
            r.Article.FeedId = q.fieldAsInt(1);
            r.Article.Unread = !q.fieldIsNull(2) && q.fieldAsInt(2) == 0;
            r.Article.Created = q.fieldIsNull(3) ? -1.0 : q.fieldAsDateTime(3);
            if (withTitles)
                r.Article.Title = FetchTitle(q.fieldAsBlob(4));
            r.Flags.resize(columns.size());
            for (size_t c = 0; c < columns.size(); ++c)
                r.Flags[c] = q.fieldAsInt(base + static_cast<int>(c)) == 1;
            rows.emplace(r.Article.Id, std::move(r));
        }
        q.close();
    }
    return rows;
}

// Statements of columns within the limits, each column once, in the caller's order.
std::vector<std::vector<const TColumn *>> Groups(const std::vector<TColumn> &columns, bool withTitles) {
    std::vector<std::vector<const TColumn *>> groups;
    const size_t fixedText = StatementText({}, withTitles).size();
    const int fixedParameters = static_cast<int>(kFilterMatchIdsPerBlock);
    size_t text = 0;
    int parameters = 0, contexts = 0;
    for (const TColumn &c : columns) {
        if (c.ByFeed)
            continue;
        const bool full = !groups.empty() && !groups.back().empty() &&
                          (fixedText + text + c.Text.size() + 2 > kMaxStatementText ||
                           fixedParameters + parameters + c.Parameters > kMaxParameters ||
                           1 + contexts + c.Contexts > kMaxContexts);
        if (groups.empty() || full) {
            groups.emplace_back();
            text = 0;
            parameters = contexts = 0;
        }
        groups.back().push_back(&c);
        text += c.Text.size() + 2;
        parameters += c.Parameters;
        contexts += c.Contexts;
    }
    return groups;
}

} // namespace

const TFilterMatchStats &LastFilterMatchStats() {
    return gStats;
}

TFilterMatches MatchFilters(TDbConnWrapper *connection, const std::vector<TFilter *> &filters,
                            const TDynIntArray &ids, bool withTitles) {
    gStats = TFilterMatchStats();
    TFilterMatches result;
    result.Matched.resize(filters.size());
    result.Failed.assign(filters.size(), false);
    TDynIntArray sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty())
        return result;

    std::vector<TColumn> columns;
    // A filter whose column another filter already has (the same smart feed asked for twice, by two
    // callers sharing the statement) takes that one's results.
    std::vector<std::pair<size_t, size_t>> sameAs; // (filter, the filter whose column it shares)
    std::unordered_map<std::string, size_t> firstWith;
    int keywordCounter = 0;
    for (size_t i = 0; i < filters.size(); ++i) {
        if (!filters[i]) {
            result.Failed[i] = true;
            continue;
        }
        try {
            TColumn c = MakeColumn(filters[i], i, keywordCounter);
            if (!c.ByFeed) {
                std::string key = c.Text + '\n';
                Describe(filters[i], key);
                const auto [at, added] = firstWith.try_emplace(std::move(key), i);
                if (!added) {
                    sameAs.emplace_back(i, at->second);
                    continue;
                }
            }
            columns.push_back(std::move(c));
        } catch (...) {
            result.Failed[i] = true;
        }
    }

    TTranWrapper tr(connection);
    platform::fb::TransactionParams params;
    params.readOnly = true;
    tr.setParams(params);
    tr.start();
    std::map<int32_t, TRow> articles; // the first statement that ran gives the rows
    bool haveArticles = false;
    // A lone filter's statement refused: the filter fails, unless the statement without any filter is
    // refused too, which is the database's error, not the filter's.
    auto databaseWorks = [&] {
        std::map<int32_t, TRow> rows = RunStatement(tr, filters, {}, sorted, withTitles);
        if (!haveArticles) {
            articles = std::move(rows);
            haveArticles = true;
        }
    };
    std::vector<std::vector<int32_t>> matchedIds(filters.size());
    // A statement that fails is split in halves until each failing filter is alone.
    std::function<void(const std::vector<const TColumn *> &)> run =
        [&](const std::vector<const TColumn *> &group) {
            std::map<int32_t, TRow> rows;
            try {
                rows = RunStatement(tr, filters, group, sorted, withTitles);
            } catch (...) {
                ++gStats.Refused;
                if (group.size() <= 1) {
                    databaseWorks();
                    for (const TColumn *c : group)
                        result.Failed[c->Filter] = true;
                    return;
                }
                const auto half = group.begin() + static_cast<long>(group.size() / 2);
                run(std::vector<const TColumn *>(group.begin(), half));
                run(std::vector<const TColumn *>(half, group.end()));
                return;
            }
            for (const auto &[id, row] : rows)
                for (size_t c = 0; c < group.size(); ++c)
                    if (row.Flags[c])
                        matchedIds[group[c]->Filter].push_back(id);
            if (!haveArticles) {
                articles = std::move(rows);
                haveArticles = true;
            }
        };
    try {
        for (const auto &group : Groups(columns, withTitles))
            run(group);
        if (!haveArticles)
            databaseWorks();
        tr.commit();
    } catch (...) {
        try {
            if (tr.inTransaction())
                tr.rollback();
        } catch (...) {
        }
        throw;
    }

    for (const auto &[filter, shared] : sameAs) {
        matchedIds[filter] = matchedIds[shared];
        result.Failed[filter] = result.Failed[shared];
    }
    std::map<int32_t, size_t> indexOf;
    for (auto &[id, row] : articles) {
        indexOf[id] = result.Articles.size();
        result.Articles.push_back(std::move(row.Article));
    }
    for (const TColumn &c : columns)
        if (c.ByFeed)
            for (const TFilterMatchArticle &a : result.Articles)
                if (std::find(c.Feeds.begin(), c.Feeds.end(), static_cast<int64_t>(a.FeedId)) !=
                    c.Feeds.end())
                    matchedIds[c.Filter].push_back(a.Id);
    for (size_t f = 0; f < filters.size(); ++f) {
        for (int32_t id : matchedIds[f]) {
            auto it = indexOf.find(id);
            if (it != indexOf.end())
                result.Matched[f].push_back(it->second);
        }
        std::sort(result.Matched[f].begin(), result.Matched[f].end());
    }
    return result;
}

} // namespace kelpo
