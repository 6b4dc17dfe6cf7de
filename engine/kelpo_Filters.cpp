/*
 * Turns a tree of filter nodes into SQL over the articles table, runs the counting statements, and
 * stores, loads, copies and deletes such trees in the sqlfilters and sqlfiltervalues tables. A
 * statement takes two kinds of walk over the same tree: one writes the text with a "?" per value,
 * the other binds the values after prepare, so both have to take the same branches. Field names go
 * through one list of permitted columns, and the canonical spelling from that list is what enters
 * the text. Storage operations share a frame that holds GlobalFilterLock, works on the caller's
 * transaction or on its own, and rolls back on an error. Saving deletes the stored nodes below the
 * root and inserts them again, so their ids change with every save.
 */
#include "kelpo_Filters.h"

#include <chrono>
#include <clocale>
#include <cwctype>
#include <functional>
#include <locale.h>
#include <set>
#include <unordered_map>
#include <wctype.h>

#include "kelpo_Utilities.h"

namespace kelpo {

// Recursive because SaveFilter holds it while RunStored takes it again on the same thread; a plain
// mutex would deadlock there.
std::recursive_mutex GlobalFilterLock;

namespace {

using K = TFilterColumnKind;

// The noreturn attribute lets functions with a result, such as JoinerSql and ComparisonSymbol, end
// in this call without a return statement.
[[noreturn]] void RaiseBadFilter() {
    RaiseMsg(msg65178);
}

// The root's code cFoNone is no joiner although a root holds children too. Elsewhere "Operator >
// cFoAnd" stands for "is a condition", which relies on the codes of roots and joiners lying below
// those of the conditions.
bool IsJoiner(uint8_t op) {
    return op == cFoOr || op == cFoAnd;
}

// TextBlob counts here and in IsBlobKind as well: a column such as articles.body takes the text
// collation in a comparison, but OrderSql refuses to sort by it.
bool IsTextKind(K kind) {
    return kind == K::Text || kind == K::TextBlob;
}
bool IsBlobKind(K kind) {
    return kind == K::TextBlob || kind == K::BinaryBlob;
}
bool IsNumberOrDateKind(K kind) {
    return kind == K::Integer || kind == K::DateTime;
}

// "articles.feed_id" gives "articles" here and "feed_id" in ColumnOf. Each name in FilterColumns
// has exactly one dot, so both parts are always present.
std::string TableOf(const std::string &canonical) {
    return canonical.substr(0, canonical.find('.'));
}
std::string ColumnOf(const std::string &canonical) {
    return canonical.substr(canonical.find('.') + 1);
}

// Strict decimal reading: blanks around are allowed, nothing else.
int64_t ReadInt64(const std::string &text) {
    const std::string t = Trim(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    // Catches an empty or blank text as well as a lone sign: none of them leaves a digit to read.
    if (i == t.size())
        throw Exception(Format("'%s' is not a valid integer value", text));
    uint64_t value = 0;
    // The negative range reaches one further than the positive one, so "-9223372036854775808" is
    // accepted while the same digits without the sign are refused.
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            throw Exception(Format("'%s' is not a valid integer value", text));
        uint64_t digit = uint64_t(t[i] - '0');
        // Tested before the multiplication, because value * 10 + digit could pass the limit. With
        // the positive limit and value 922337203685477580, digit 7 still passes, while digit 8
        // makes the right side 922337203685477579 and is refused.
        if (value > (limit - digit) / 10)
            throw Exception(Format("'%s' is not a valid integer value", text));
        value = value * 10 + digit;
    }
    // The negation is done on the unsigned value, where it wraps by definition; negating the
    // magnitude of INT64_MIN as a signed number would overflow.
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Refuses what does not fit instead of cutting it: a plain cast would turn 4294967297 into 1,
// which could be the id of another feed.
int32_t ReadInt32(const std::string &text) {
    int64_t v = ReadInt64(text);
    if (v < INT32_MIN || v > INT32_MAX)
        throw Exception(Format("'%s' is not a valid integer value", text));
    return static_cast<int32_t>(v);
}

// Counts in days with the time of day as the fraction: the Unix epoch gives 25569.0 and noon of
// that day 25569.5. Offsets in minutes can therefore be added after a division by 1440.
TDateTime NowUtc() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return 25569.0 + static_cast<double>(ms) / 86400000.0;
}

// Unicode upper case of UTF-8 text (the database upper-cases the column the same way); an
// invalid byte is kept as it is.
std::string UpperUtf8(const std::string &text) {
    // Created once and kept for the life of the program, so the result does not depend on the
    // process locale. If the locale cannot be made, the handle is 0 and letters outside ASCII stay
    // as they are.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        size_t len = 0;
        // The lead byte gives the length and the first bits of the code point. A continuation byte
        // or a value from 0xF8 up matches no branch and leaves len at 0, which marks it as invalid
        // below.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        }
        // A sequence cut off by the end of the text is invalid as well, and the loop after this
        // test then never reads past the end.
        bool valid = len > 0 && i + len <= text.size();
        for (size_t k = 1; valid && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        // Skips one byte and not the announced length, so that a good character right after a
        // broken lead byte is still decoded.
        if (!valid) {
            out += text[i];
            ++i;
            continue;
        }
        // For "é", bytes C3 A9, cp is (3 << 6) | 0x29 = 0xE9; its upper case 0xC9 is written below
        // as C3 89. ASCII is handled by hand and needs no locale.
        uint32_t up = cp;
        if (cp < 0x80)
            up = (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
        else if (utf8 != static_cast<locale_t>(0))
            up = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
        // The length written follows the upper-case letter, not the one read, since the two can
        // differ: the dotless "ı" takes two bytes and its upper case "I" one.
        if (up < 0x80) {
            out += static_cast<char>(up);
        } else if (up < 0x800) {
            out += static_cast<char>(0xC0 | (up >> 6));
            out += static_cast<char>(0x80 | (up & 0x3F));
        } else if (up < 0x10000) {
            out += static_cast<char>(0xE0 | (up >> 12));
            out += static_cast<char>(0x80 | ((up >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (up & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (up >> 18));
            out += static_cast<char>(0x80 | ((up >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((up >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (up & 0x3F));
        }
        // Moves on by the length of the character read, whatever length was written for it.
        i += len;
    }
    return out;
}

// The LIKE pattern of the ends-with test: wildcards in the user's text match only themselves.
const char kLikeEscape = '\\';
// The escape character itself is escaped too, or a backslash in the user's text would swallow the
// character after it: "50%_a" becomes "50\%\_a". The character has to stay the one OperatorSql
// names in its ESCAPE clause.
std::string EscapeLike(const std::string &text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == '%' || c == '_' || c == kLikeEscape)
            out += kLikeEscape;
        out += c;
    }
    return out;
}

// For a comparison whose value stands in the text itself, as in ExtraConditionSql; OperatorSql
// writes the forms with a "?". Operators outside these six are refused.
const char *ComparisonSymbol(uint8_t op) {
    switch (op) {
    case cFoEqual:
        return "=";
    case cFoNotEqual:
        return "!=";
    case cFoGreater:
        return ">";
    case cFoGreaterEqual:
        return ">=";
    case cFoLess:
        return "<";
    case cFoLessEqual:
        return "<=";
    default:
        RaiseBadFilter();
    }
}

// The first 512 characters, which the field column holds ("substring(? from 1 for 512)" alone
// still describes its parameter as 512 characters long and rejects a longer text).
std::string StoredFieldText(const std::string &text) {
    // Counts characters while i counts bytes, so the cut falls between two characters: 600 letters
    // of two bytes each are cut at byte 1024, after 512 letters.
    size_t chars = 0, i = 0;
    while (i < text.size()) {
        if (chars == 512)
            return text.substr(0, i);
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A byte that cannot start a character counts as one. A broken sequence at the end may
        // carry i past the size; the loop then ends and the whole text is returned.
        i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        ++chars;
    }
    return text;
}

// PutText splits the result at the same line ends. The newline also parts the last word of a line
// from the first of the next, so lines need no blank at their end.
std::string JoinLines(const TStrings &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// Whether a node adds a condition to the text (a condition, or a group holding one).
bool AddsCondition(TFilter *node) {
    if (!node)
        return false;
    // The result has to agree with whether Compiler::Operand returns a text, because
    // JoinsOnlyByAnd uses it to foresee which children will be written.
    if (node->Operator > cFoAnd)
        return node->Operator != cFoNoTest;
    // Skips the same children as Compiler::Children: null ones, bare AND or OR nodes and groups
    // that come out empty.
    for (int i = 0; i < node->Children.Count(); ++i) {
        TFilter *child = node->Children.GetItem(i);
        if (child && !(IsJoiner(child->Operator) && child->Children.Count() == 0) && AddsCondition(child))
            return true;
    }
    return false;
}

// Whether every word written between the children of node is AND, so that each child is a
// conjunct of the node (AND binds tighter than OR: in "A OR B AND C" no operand is one).
bool JoinsOnlyByAnd(TFilter *node) {
    // Replays the joiner handling of Compiler::Children without writing text. For the children A,
    // OR, B it gives false; for OR, A, AND, B it gives true, since the leading OR is never
    // written.
    bool haveOperand = false;
    uint8_t pending = 0;
    for (int i = 0; i < node->Children.Count(); ++i) {
        TFilter *child = node->Children.GetItem(i);
        if (!child)
            continue;
        const bool joiner = IsJoiner(child->Operator);
        if (joiner && child->Children.Count() == 0) {
            pending = child->Operator;
            continue;
        }
        // A child without a condition takes the joiner before it along, as it does in
        // Compiler::Children: in A, OR, empty group, AND, B the OR must not count.
        if (!AddsCondition(child)) {
            pending = 0;
            continue;
        }
        if (joiner)
            pending = child->Operator;
        if (haveOperand && pending == cFoOr)
            return false;
        haveOperand = true;
        pending = 0;
    }
    return true;
}

// Which values a bind pass binds: the statement's keyword joins come before its WHERE.
enum class TBindPart { All, KeywordJoins, Where };

// One walk for both passes, so the values are bound in exactly the order the "?" were written.
struct Compiler {
    // The three flags are only ever set here, never cleared, so the caller has to start them at
    // false. BuildStatement reads them after the walk to add the joins.
    bool &feedsJoin;
    bool &webpagesJoin;
    bool &enclosuresJoin;
    // Numbers the keyword conditions, so that each gets aliases of its own (k1, l1, kw1, then k2,
    // l2, kw2) and can match a different keyword of the same article.
    int &keywordCounter;
    // True when the statement itself joins article_keywords, one row per keyword of an article. A
    // keyword condition then tests the keyword of that row instead of searching all keywords of
    // the article.
    bool keywordMode;
    // Index of the next "?" to bind, counted from 0. It is a reference so that a later pass goes
    // on where the one before stopped.
    int16_t &paramIndex;
    // False while text is wanted: nothing is bound then and query may be null.
    bool bindPass;
    TQueryWrapper *query;
    // A keyword condition that must hold for the whole filter (a conjunct of it) becomes a join
    // of the ids of the articles that have such a keyword: the database then starts from the
    // keyword's links instead of testing an exists clause against every article. Its text is
    // added to joins; the WHERE keeps the join's test in its place.
    bool joinKeywords = false;
    // Stays null in the bind passes, where the text made by the walk is thrown away.
    TStrings *joins = nullptr;
    // Narrows a bind pass to one part of the statement; without a bind pass it has no effect.
    TBindPart bindPart = TBindPart::All;

    // The text of a node as one operand; empty when it adds no condition. conjunct: the operand
    // must hold for the whole filter to hold.
    std::string Operand(TFilter *node, bool conjunct) {
        if (!node)
            return std::string();
        // Stops operator codes this code does not know before they are compared with the ranges
        // below.
        if (node->Operator > cFoLast)
            RaiseBadFilter();
        if (node->Operator > cFoAnd) {
            // Conditions are leaves. Children under one would never reach the text, so the tree is
            // refused rather than compiled without them.
            if (node->Children.Count() > 0)
                RaiseBadFilter();
            if (node->Operator == cFoNoTest)
                return std::string();
            return Condition(node, conjunct);
        }
        // A bare AND or OR node has no text of its own; Children handles it as the word between
        // its neighbours.
        if (node->Children.Count() == 0)
            return std::string();
        std::string inner = Children(node, conjunct);
        // The parentheses keep a group together: without them "A AND (B OR C)" would read as "(A
        // AND B) OR C".
        return inner.empty() ? std::string() : "(" + inner + ")";
    }

    // The children joined by their joiners. A child that adds no condition (an empty group,
    // operator 15) disappears with the joiner before it, and joiners with nothing on one side are
    // dropped, so no "AND )" or "( OR" is ever written.
    std::string Children(TFilter *node, bool conjunct) {
        // A keyword test below an OR must not become a join: the inner join would also drop the
        // articles that match the other side of the OR. So each level down to the condition has to
        // be joined by AND only.
        const bool childConjunct = conjunct && joinKeywords && JoinsOnlyByAnd(node);
        std::string out;
        bool haveOperand = false;
        // Holds the word read last and not yet written; 0 means none, and a word is used up by the
        // operand after it.
        uint8_t pending = 0;
        for (int i = 0; i < node->Children.Count(); ++i) {
            TFilter *child = node->Children.GetItem(i);
            if (!child)
                continue;
            const bool joiner = IsJoiner(child->Operator);
            if (joiner && child->Children.Count() == 0) {
                if (haveOperand && pending)
                    RaiseBadFilter(); // two joiners in a row
                // Before the first operand a word just replaces the one before it and is never
                // written.
                pending = child->Operator;
                continue;
            }
            std::string text = Operand(child, childConjunct);
            // The word before the empty child goes with it: A, OR, empty group, AND, B gives "A
            // AND B". Without the reset the following AND would be taken for a second joiner in a
            // row.
            if (text.empty()) {
                pending = 0;
                continue;
            }
            if (joiner) {
                // A group carries the word that joins it to its previous sibling.
                if (haveOperand && pending)
                    RaiseBadFilter();
                pending = child->Operator;
            }
            // The first operand is written without a word, which also drops a joiner at the start
            // of a group.
            if (haveOperand) {
                if (!pending)
                    RaiseBadFilter(); // two conditions with no joiner between them
                out += TFilterWorkShop::JoinerSql(pending);
            }
            out += text;
            haveOperand = true;
            pending = 0;
        }
        return out;
    }

    std::string Condition(TFilter *node, bool conjunct) {
        const uint8_t op = node->Operator;
        const uint8_t dt = node->DataType;
        // A condition needs a field and one of the known data types. This runs before the field
        // lookup and before any value is bound.
        if (node->Field.empty() || dt < cFdText || dt > cFdBlob)
            RaiseBadFilter();
        const TFilterColumn &column = CanonicalFilterField(node->Field);
        const bool textColumn = IsTextKind(column.Kind);
        // CONTAINING and STARTING have no meaning on numbers and dates.
        if (op >= cFoContains && op <= cFoBeginsWith &&
            (dt == cFdInteger || dt == cFdDateTime || IsNumberOrDateKind(column.Kind)))
            RaiseBadFilter();
        // Values that could never convert to the column: a date for a number or a text, a number
        // for a date, a blob search over a number or a date.
        if ((dt == cFdDateTime && column.Kind != K::DateTime) ||
            (dt == cFdInteger && column.Kind == K::DateTime) ||
            (dt == cFdBlob && IsNumberOrDateKind(column.Kind)))
            RaiseBadFilter();
        // Asked for before the aliases are counted. It also refuses several values for an operator
        // other than IN and NOT IN, so the text never has fewer marks than BindValues has values.
        const std::string opText = TFilterWorkShop::OperatorSql(node->ValueCount(), op, dt, textColumn);
        if (opText.empty())
            RaiseBadFilter(); // a condition without values
        const std::string table = TableOf(column.Name);

        std::string qualified = column.Name;
        std::string open;
        bool joined = false;
        if (table == "keywords") {
            // Counted in each walk, also when binding, and before the kind of test is chosen, so
            // the numbers follow the order of the keyword conditions in the tree.
            const int n = ++keywordCounter;
            qualified = "k" + std::to_string(n) + "." + ColumnOf(column.Name);
            // The bind pass must arrive at the same answer as the text pass, since the answer
            // decides in which part of the statement the value's "?" stands.
            joined = joinKeywords && conjunct && !keywordMode;
            if (joined)
                open = Format("inner join (select distinct l%d.article_id from keywords k%d ", n, n) +
                       TableLockHint + Format(",article_keywords l%d ", n) + TableLockHint + " where " +
                       Format("(l%d.keyword_id=k%d.id) and ", n, n);
            else if (keywordMode)
                open = Format("exists(select k%d.id from keywords k%d ", n, n) + TableLockHint + " where " +
                       Format("(k%d.id=article_keywords.keyword_id) and ", n);
            else
                open = Format("exists(select k%d.id from keywords k%d ", n, n) + TableLockHint +
                       Format(",article_keywords l%d ", n) + TableLockHint + " where " +
                       Format("(l%d.article_id=articles.id) and (l%d.keyword_id=k%d.id) and ", n, n, n);
        } else if (table == "feeds") {
            // Only a flag, because the table is joined once for the whole statement: two
            // conditions on enclosures test the same joined row, unlike two keyword conditions,
            // which have separate aliases.
            feedsJoin = true;
        } else if (table == "webpages") {
            webpagesJoin = true;
        } else if (table == "enclosures") {
            enclosuresJoin = true;
        }

        // Normally the column stands first and the operator text follows. The blob functions take
        // the value as their first argument, as in "F_UTF8BLOBSEARCH(?,articles.body)>=1". The
        // text form of ends-with puts upper() around the column to match the upper-cased value
        // from BindValues.
        std::string expr = qualified;
        if (dt == cFdBlob)
            expr = (op == cFoEndsWith ? "F_UTF8BLOBENDSWITH(?," : "F_UTF8BLOBSEARCH(?,") + qualified + ")";
        else if (dt == cFdText && op == cFoEndsWith)
            expr = "upper(" + qualified + (textColumn ? " collate UTF8 " : "") + ")";

        // The second test lets the KeywordJoins pass take the joined conditions and the Where pass
        // the others, so over the two passes each value is bound exactly once.
        if (bindPass && (bindPart == TBindPart::All || (bindPart == TBindPart::KeywordJoins) == joined))
            BindValues(node);
        if (joined) {
            // Still this condition's own number, since nothing since the increment above has
            // visited another node.
            const int n = keywordCounter;
            if (joins) {
                // The first keyword condition yields "inner join (select distinct l1.article_id
                // from keywords k1 ... ) kw1 on". The distinct matters: an article with two
                // matching keywords would otherwise appear twice in the result and be counted
                // twice.
                joins->push_back(open + expr + opText + Format(") kw%d on ", n));
                joins->push_back(Format("(kw%d.article_id=articles.id)", n));
            }
            // Always true on a joined row, but it has to be there: an empty text would mean "no
            // condition", and a filter of just this keyword would give no statement at all.
            return Format("kw%d.article_id=articles.id", n);
        }
        // A keyword condition has opened "exists(select ..." with no end, which the parenthesis
        // closes here; for other tables open is empty.
        return open + expr + opText + (open.empty() ? "" : ")");
    }

    // Binds one parameter per value, in the order of Values, which is the order of the marks in an
    // IN list.
    void BindValues(TFilter *node) {
        for (const TFilterData &data : node->Values) {
            const std::string &value = data.Value;
            const int index = paramIndex;
            switch (node->DataType) {
            // Ends-with has no case-insensitive operator of its own as CONTAINING is, so the value
            // is upper-cased here and the column in Condition. The "%" goes in front after the
            // escaping, or it would be escaped too.
            case cFdText:
                if (node->Operator == cFoEndsWith)
                    query->setParamString(index, "%" + EscapeLike(UpperUtf8(value)));
                else
                    query->setParamString(index, value);
                break;
            case cFdInteger:
                query->setParamInt64(index, ReadInt64(value));
                break;
            case cFdDateTime: {
                const std::string t = Trim(value);
                if (t.empty())
                    RaiseMsg(msg65183);
                // A leading sign means minutes from now, in UTC: "-1440" is one day ago, 1440
                // being the minutes of a day. Any other text is read as a fixed date.
                if (t[0] == '+' || t[0] == '-')
                    query->setParamDateTime(index, NowUtc() + static_cast<double>(ReadInt64(t)) / 1440.0);
                else
                    query->setParamDateTime(index, ParseSimpleDateTime(t));
                break;
            }
            case cFdBlob:
                query->setParamString(index, value);
                break;
            default:
                break;
            }
            // Moves on for each value, so the next condition of the walk binds to its own mark.
            ++paramIndex;
        }
    }
};

// A node's text as CompileFilter gives it: a joiner node starts with its word unless noJoiner.
std::string CompileNode(Compiler &c, TFilter *node, bool noJoiner) {
    std::string text;
    if (node && IsJoiner(node->Operator)) {
        // The top of the tree is a conjunct by definition. Whether that lasts further down is
        // decided level by level in Compiler::Children.
        std::string operand = c.Operand(node, true);
        const bool plainJoiner = node->Children.Count() == 0;
        // A bare joiner gives its word alone, while a group that came out empty gives nothing, not
        // even the word.
        if (!noJoiner && (plainJoiner || !operand.empty()))
            text = TFilterWorkShop::JoinerSql(node->Operator);
        text += operand;
    } else {
        text = c.Operand(node, true);
    }
    return text;
}

// Holds a transaction and a query on it for the length of a scope. It neither starts nor ends the
// transaction; that is left to the user of the session, as in RunCount. Copying is forbidden
// because two owners would release the same pair twice.
struct TPooledSession {
    TTranWrapper *tr = nullptr;
    TQueryWrapper *query = nullptr;
    explicit TPooledSession(TDbConnWrapper *connection) {
        tr = NewTransaction(true);
        tr->setDatabase(connection);
        query = NewQuery(true);
        query->setTransaction(tr);
    }
    ~TPooledSession() {
        // The query goes first, since it is attached to the transaction.
        ReleaseQuery(query);
        ReleaseTransaction(tr);
    }
    TPooledSession(const TPooledSession &) = delete;
    TPooledSession &operator=(const TPooledSession &) = delete;
};

// Closes the cursor before it replaces the text, so one query can serve statement after statement
// in the storage code.
void PutLines(TQueryWrapper &query, const TStrings &lines) {
    SafeClose(&query);
    query.sql().clear();
    for (const std::string &line : lines)
        query.sql().add(line);
}

// Adds to the text already in the query and clears nothing, so the query has to arrive closed and
// with an empty text, as RunCount prepares it.
void PutText(TQueryWrapper &query, const std::string &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        query.sql().add(text.substr(start, end - start));
        // Steps over the line end. A newline at the very end of the text therefore adds no empty
        // last line.
        start = end + 1;
    }
}

uint8_t StoredByte(int32_t value) {
    // Out-of-range codes stay invalid instead of wrapping into a valid one.
    return value >= 0 && value <= 255 ? static_cast<uint8_t>(value) : 255;
}

// Ids and names a failed save must give back: rows inserted by it were rolled back.
struct TSavedIds {
    // Each node with its Id and its ParentId as they were. The pointers are not owned, so nodes
    // must neither be freed nor moved out of the tree between Take and Restore.
    std::vector<std::pair<TFilter *, std::pair<int32_t, int32_t>>> ids;
    // Not put back by Restore; SaveFilter does that itself.
    std::string topField;
    void Take(TFilter *node) {
        ids.push_back({node, {node->Id, node->ParentId}});
        for (int i = 0; i < node->Children.Count(); ++i)
            if (TFilter *c = node->Children.GetItem(i))
                Take(c);
    }
    void Restore() {
        for (auto &e : ids) {
            e.first->Id = e.second.first;
            e.first->ParentId = e.second.second;
        }
    }
};

// feedsJoin comes by reference because an order by a feed column may ask for that join itself. The
// other two come by value: ordering by a web page or enclosure is allowed only if a condition has
// joined the table already.
std::string OrderSql(const TFilterOrder &order, uint8_t groupMode, bool &feedsJoin, bool webpagesJoin,
                     bool enclosuresJoin) {
    std::string text;
    for (const TFilterOrderTerm &term : order) {
        const TFilterColumn &column = CanonicalFilterField(term.Field);
        const std::string table = TableOf(column.Name);
        // Refuses text and binary blobs alike as sort columns.
        if (IsBlobKind(column.Kind))
            RaiseBadFilter();
        if (table == "feeds")
            feedsJoin = true;
        else if ((table == "keywords" && groupMode != cFgKeyword) || (table == "webpages" && !webpagesJoin) ||
                 (table == "enclosures" && !enclosuresJoin))
            RaiseBadFilter(); // a table the statement does not join
        if (!text.empty())
            text += ",";
        // A descending order by title and then by id gives "articles.title collate UTF8
        // desc,articles.id"; only the checked column name enters the text, never the caller's
        // spelling.
        text += column.Name;
        if (IsTextKind(column.Kind))
            text += " collate UTF8";
        if (term.Descending)
            text += " desc";
    }
    return text;
}

// True when no condition of the tree can use an index (CONTAINING and its kin, blob searches,
// inequalities): the statement would read the whole table, so the extra condition's own index,
// however broad, is the better start.
bool NoIndexServes(TFilter *node) {
    if (!node)
        return true;
    // One condition that an index can serve is enough for false: "title contains x" alone gives
    // true, with "feed_id = 5" beside it the result is false. Nodes without a condition give true
    // and so do not change the answer.
    const uint8_t op = node->Operator;
    if (op == cFoNoTest)
        return true;
    if (op >= cFoEqual)
        return node->DataType == cFdBlob || op == cFoContains || op == cFoNotContains || op == cFoEndsWith ||
               op == cFoNotEqual || op == cFoNotIn;
    for (int i = 0; i < node->Children.Count(); ++i)
        if (!NoIndexServes(node->Children[i]))
            return false;
    return true;
}

std::string ExtraConditionSql(const TFilterExtraCondition &extra) {
    if (extra.Empty())
        return std::string();
    const TFilterColumn &column = CanonicalFilterField(extra.Field);
    // The value is written into the text, so it must be a number compared with a number column.
    if (column.Kind != K::Integer || TableOf(column.Name) != "articles")
        RaiseBadFilter();
    // In Firebird an expression such as "articles.readstatus+0" cannot use the column's index. The
    // unread test thus becomes " AND articles.readstatus+0=0" when AvoidIndex is set. The leading
    // AND means the text can only follow another condition.
    return " AND " + column.Name + (extra.AvoidIndex ? "+0" : "") + ComparisonSymbol(extra.Operator) +
           std::to_string(extra.Value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Columns a filter may name

const std::vector<TFilterColumn> &FilterColumns() {
    // The list of what a filter or an order may name; anything else is refused. Names must be in
    // lower case because the lookup lowers its input, and the list must not change at run time,
    // since CanonicalFilterField keeps pointers to its elements.
    static const std::vector<TFilterColumn> columns = {
        {"articles.id", K::Integer},
        {"articles.guid", K::Text},
        {"articles.feed_id", K::Integer},
        {"articles.articles_parent", K::Integer},
        {"articles.created", K::DateTime},
        {"articles.createdtz", K::Text},
        {"articles.modified", K::DateTime},
        {"articles.modifiedtz", K::Text},
        {"articles.title", K::Text},
        {"articles.summary", K::Text},
        {"articles.creator", K::Text},
        {"articles.body", K::TextBlob},
        {"articles.link", K::Text},
        {"articles.readstatus", K::Integer},
        {"articles.flag", K::Integer},
        {"articles.rating", K::Integer},
        {"articles.articlemd5", K::Text},
        {"articles.lasttimeupdated", K::DateTime},
        {"articles.keywordcache", K::Text},
        {"articles.deleted", K::Integer},
        {"articles.userid", K::Integer},
        {"articles.syncmodified", K::DateTime},
        // Feed credentials are left out: no view of articles is defined by them.
        {"feeds.feed_id", K::Integer},
        {"feeds.title", K::Text},
        {"feeds.link", K::Text},
        {"feeds.linktype", K::Text},
        {"feeds.description", K::Text},
        {"feeds.type_", K::Text},
        {"feeds.archivesize", K::Integer},
        {"feeds.homepage", K::Text},
        {"feeds.favicon", K::Text},
        {"feeds.image", K::Text},
        {"feeds.language_", K::Text},
        {"feeds.feedmodified", K::DateTime},
        {"feeds.feedmodifiedtz", K::Text},
        {"feeds.last_feedupdate", K::DateTime},
        {"feeds.next_feedupdate", K::DateTime},
        {"feeds.feedcreated", K::DateTime},
        {"feeds.feedcreatedtz", K::Text},
        {"feeds.etag", K::Text},
        {"feeds.page_lastmodified", K::DateTime},
        {"feeds.page_lastmodifiedtz", K::Text},
        {"feeds.feedmd5", K::Text},
        {"feeds.httpgettime", K::Integer},
        {"feeds.update_interval", K::Integer},
        {"feeds.keywordseparator", K::Text},
        {"feeds.skipfeed", K::Integer},
        {"feeds.lastfeedprocessingerror", K::Text},
        {"feeds.lasthttpcode", K::Integer},
        {"feeds.feedrating", K::Integer},
        {"feeds.parentfeed", K::Integer},
        {"feeds.rtlenabled", K::Integer},
        {"feeds.userid", K::Integer},
        {"webpages.id", K::Integer},
        {"webpages.article_id", K::Integer},
        {"webpages.link_id", K::Integer},
        {"webpages.content", K::BinaryBlob},
        {"webpages.last_updated", K::DateTime},
        {"webpages.userid", K::Integer},
        {"enclosures.enclosure_id", K::Integer},
        {"enclosures.article_id", K::Integer},
        {"enclosures.url_", K::Text},
        {"enclosures.size_", K::Integer},
        {"enclosures.type_", K::Text},
        {"enclosures.download_status", K::Integer},
        {"enclosures.filelocation", K::Text},
        {"enclosures.downloadstart", K::DateTime},
        {"enclosures.downloadend", K::DateTime},
        {"enclosures.valid", K::Integer},
        {"enclosures.userid", K::Integer},
        {"enclosures.enclongdescr", K::Text},
        {"enclosures.lasthttpcode", K::Integer},
        {"keywords.id", K::Integer},
        {"keywords.parentkeyword_id", K::Integer},
        {"keywords.value_", K::Text},
        {"keywords.isuserdefined", K::Integer},
        {"keywords.userid", K::Integer},
    };
    return columns;
}

// Finds a column whatever the case and the blanks around its name, and raises on an unknown one.
// The reference points into the static list, so it stays good for the life of the program.
const TFilterColumn &CanonicalFilterField(const std::string &field) {
    static const std::unordered_map<std::string, const TFilterColumn *> byName = [] {
        std::unordered_map<std::string, const TFilterColumn *> m;
        for (const TFilterColumn &c : FilterColumns())
            m[c.Name] = &c;
        // The smart-feed editor has always named the stored page "webpages.body".
        m["webpages.body"] = m.at("webpages.content");
        return m;
    }();
    auto it = byName.find(LowerCase(Trim(field)));
    if (it == byName.end())
        RaiseBadFilter();
    return *it->second;
}

TFilterOrder ParseFilterOrder(const std::string &text) {
    TFilterOrder order;
    if (Trim(text).empty())
        return order;
    size_t start = 0;
    // "<=" lets the loop see an empty term behind a comma at the end, so "articles.id," is refused
    // like ",,".
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> words;
        const std::string term = text.substr(start, end - start);
        size_t i = 0;
        while (i < term.size()) {
            // Splits the term at blanks, tabs and line ends; runs of them produce no empty words.
            while (i < term.size() &&
                   (term[i] == ' ' || term[i] == '\t' || term[i] == '\r' || term[i] == '\n'))
                ++i;
            size_t j = i;
            while (j < term.size() &&
                   !(term[j] == ' ' || term[j] == '\t' || term[j] == '\r' || term[j] == '\n'))
                ++j;
            if (j > i)
                words.push_back(LowerCase(term.substr(i, j - i)));
            i = j;
        }
        if (words.empty())
            RaiseBadFilter();
        TFilterOrderTerm t;
        // Keeps the canonical name. A collation in the text is checked below but not kept, since
        // OrderSql adds it to each text column by itself.
        t.Field = CanonicalFilterField(words[0]).Name;
        size_t w = 1;
        if (w < words.size() && words[w] == "collate") {
            if (w + 1 >= words.size() || words[w + 1] != "utf8")
                RaiseBadFilter();
            w += 2;
        }
        if (w < words.size() && (words[w] == "asc" || words[w] == "desc")) {
            t.Descending = words[w] == "desc";
            ++w;
        }
        // Words left over, such as a second direction, make the whole order invalid.
        if (w != words.size())
            RaiseBadFilter();
        order.push_back(t);
        start = end + 1;
    }
    return order;
}

// The index on the read status is kept out by default, so that the filter's own conditions choose
// the start. BuildStatement lifts this when NoIndexServes finds nothing better in the filter.
TFilterExtraCondition UnreadOnlyCondition() {
    TFilterExtraCondition c;
    c.Field = "articles.readstatus";
    c.Operator = cFoEqual;
    c.Value = 0;
    c.AvoidIndex = true;
    return c;
}

// ---------------------------------------------------------------------------------------------
// The tree

TFilterConditions::~TFilterConditions() {
    Clear();
}

// Null and a node already in the list are ignored. With OwnsItems set, a second entry of the same
// node would lead to a second delete.
void TFilterConditions::Add(TFilter *node) {
    if (!node)
        return;
    for (TFilter *n : FItems)
        if (n == node)
            return;
    FItems.push_back(node);
}

// The list is emptied before the first delete, so code that runs in a node's destructor never
// meets a pointer to a freed node here. Without OwnsItems the nodes are only forgotten.
void TFilterConditions::Clear() {
    std::vector<TFilter *> items;
    items.swap(FItems);
    if (OwnsItems)
        for (TFilter *n : items)
            delete n;
}

// GetItem raises on a bad index before anything is erased. The node leaves the list first and is
// deleted afterwards, if it is owned.
void TFilterConditions::Delete(int index) {
    TFilter *node = GetItem(index);
    FItems.erase(FItems.begin() + index);
    if (OwnsItems)
        delete node;
}

TFilter *TFilterConditions::GetItem(int index) const {
    if (index < 0 || index >= Count())
        RaiseMsg(msg65171);
    return FItems[static_cast<size_t>(index)];
}

TFilter::TFilter(TFilterWorkShop *workshop, bool writeThrough, bool ownsChildren)
    : OwnsChildren(ownsChildren), WriteThrough(writeThrough), Workshop(workshop), Children(ownsChildren) {}

// OwnsChildren may have been changed since construction, so its present value is handed to
// Children before the clearing decides between deleting and forgetting.
TFilter::~TFilter() {
    Children.OwnsItems = OwnsChildren;
    Children.Clear();
}

// The row is updated before the member, so an update that raises leaves the old name in memory. A
// node with Id 0 has no row yet, and an empty name is set in memory only. The row gets at most 512
// characters while the member keeps the full text.
void TFilter::SetField(const std::string &field) {
    if (WriteThrough && Workshop && Id != 0 && !field.empty())
        RunWriteThrough(*Workshop->Transaction(), *Workshop->Query(),
                        {"update sqlFilters", "set field=substring(? from 1 for 512)", "where id=?"},
                        [&](TQueryWrapper &q) {
                            q.setParamString(0, StoredFieldText(field));
                            q.setParamInt(1, Id);
                        });
    Field = field;
}

// As in SetField, the member changes only after the row. The update runs on the workshop's own
// transaction, not on one a caller may have open.
void TFilter::SetDataType(uint8_t dataType) {
    if (WriteThrough && Workshop && Id != 0)
        RunWriteThrough(*Workshop->Transaction(), *Workshop->Query(),
                        {"update sqlFilters", "set datatype=?", "where id=?"}, [&](TQueryWrapper &q) {
                            q.setParamInt(0, dataType);
                            q.setParamInt(1, Id);
                        });
    DataType = dataType;
}

void TFilter::SetWeight(int16_t weight) {
    if (WriteThrough && Workshop && Id != 0)
        RunWriteThrough(*Workshop->Transaction(), *Workshop->Query(),
                        {"update sqlFilters", "set weight=?", "where id=?"}, [&](TQueryWrapper &q) {
                            q.setParamInt(0, weight);
                            q.setParamInt(1, Id);
                        });
    Weight = weight;
}

// Changes memory only, even on a write-through node; the value reaches the database with the next
// SaveFilter.
void TFilter::AddValue(const std::string &value) {
    Values.emplace_back(value);
}

const std::string &TFilter::GetValue(int index) const {
    if (index < 0 || index >= ValueCount())
        RaiseMsg(msg65171);
    return Values[static_cast<size_t>(index)].Value;
}

// Takes the pointer by reference and sets it to null, so the caller cannot use it by mistake; null
// is allowed. Do not pass a node that still sits in an owning parent, which would delete it again.
void FreeFilter(TFilter *&filter) {
    delete filter;
    filter = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Compilation

std::string TFilterWorkShop::JoinerSql(uint8_t op) {
    // The blanks belong to the text: Compiler::Children puts it between two operands with nothing
    // else around it.
    if (op == cFoOr)
        return " OR ";
    if (op == cFoAnd)
        return " AND ";
    RaiseBadFilter();
}

// Gives the text that follows the column, with its "?" marks. An empty result means the operator
// has no form for this type or there is no value, which Condition treats as an error.
std::string TFilterWorkShop::OperatorSql(int valueCount, uint8_t op, uint8_t dataType, bool textColumn) {
    if (op == cFoNoTest)
        return std::string();
    // Only IN and NOT IN take a list. With any other operator the extra values would have no mark
    // to be bound to.
    if (op != cFoIn && op != cFoNotIn && valueCount > 1)
        RaiseMsg(msg65180);
    if (valueCount <= 0 || op < cFoEqual || op > cFoNotIn)
        return std::string();
    // Stands before the operator and so applies to the column: "articles.title" becomes
    // "articles.title collate UTF8  =? ".
    const std::string prefix = dataType == cFdText && textColumn ? " collate UTF8 " : "";
    // The blob functions take the value as their own parameter; a comparison after them would
    // need a second one that is never bound.
    if (dataType == cFdBlob && op >= cFoEqual && op <= cFoLessEqual)
        RaiseMsg(msg65179);
    switch (op) {
    case cFoEqual:
        return prefix + " =? ";
    case cFoNotEqual:
        return prefix + " !=? ";
    case cFoGreater:
        return prefix + " >?";
    case cFoGreaterEqual:
        return prefix + " >=? ";
    case cFoLess:
        return prefix + " <?";
    case cFoLessEqual:
        return prefix + " <=? ";
    // With the blob type the text compares the result of F_UTF8BLOBSEARCH instead of holding a
    // "?": at least 1 for contains, below 1 for not contains and exactly 1 for begins with. The
    // mark itself stands inside the function call.
    case cFoContains:
        return dataType == cFdText ? prefix + " CONTAINING ?" : dataType == cFdBlob ? ">=1" : "";
    case cFoNotContains:
        return dataType == cFdText ? prefix + " NOT CONTAINING ? " : dataType == cFdBlob ? "<1" : "";
    case cFoBeginsWith:
        return dataType == cFdText ? prefix + " STARTING ?" : dataType == cFdBlob ? "=1" : "";
    case cFoEndsWith:
        if (dataType == cFdBlob)
            return ">0";
        // The C++ literal writes ESCAPE '\' into the statement, the character EscapeLike puts
        // before wildcards. Values of other types are bound without escaping, so they get no such
        // clause.
        return prefix + " LIKE ?" + (dataType == cFdText ? " ESCAPE '\\'" : "");
    default: { // 13, 14
        if (dataType == cFdBlob)
            RaiseMsg(msg65179);
        // One mark for each value, so the text, and with it the prepared statement, depends on the
        // number of values.
        return std::string(op == cFoIn ? " IN " : " NOT IN ") + "(" +
               ParamMarks(static_cast<size_t>(std::max(valueCount, 0))) + ")";
    }
    }
}

// Compiles or binds one node for a caller that assembles the statement itself. Keyword conditions
// always become exists tests here, because the compiler's joinKeywords stays false. paramIndex
// comes back moved past the bound values, ready for the caller's next parameter.
void TFilterWorkShop::CompileFilter(TFilter *node, bool &feedsJoin, bool &webpagesJoin, bool &enclosuresJoin,
                                    int &keywordCounter, bool keywordMode, int16_t &paramIndex, bool bindPass,
                                    TQueryWrapper *query, bool noJoiner, std::string &conditionText) {
    if (bindPass && !query)
        RaiseBadFilter();
    Compiler c{feedsJoin,   webpagesJoin, enclosuresJoin, keywordCounter,
               keywordMode, paramIndex,   bindPass,       query};
    std::string text = CompileNode(c, node, noJoiner);
    // In a bind pass conditionText is left as the caller gave it.
    if (!bindPass)
        conditionText = text;
}

namespace {

// The condition of a statement's WHERE and the joins it needs (keyword conjuncts become joins,
// except in keyword mode, where the statement joins the keywords itself).
std::string CompileStatementCondition(TFilter *filter, bool keywordMode, bool &feedsJoin, bool &webpagesJoin,
                                      bool &enclosuresJoin, TStrings &joins) {
    int keywordCounter = 0;
    int16_t paramIndex = 0;
    Compiler c{feedsJoin,   webpagesJoin, enclosuresJoin, keywordCounter,
               keywordMode, paramIndex,   false,          nullptr};
    // BindStatement has to set this in the same way, or the values would be bound in another order
    // than the marks were written.
    c.joinKeywords = !keywordMode;
    c.joins = &joins;
    // The top node's own word, were it a joiner, has nothing to join to.
    return CompileNode(c, filter, true);
}

// Binds the values of a statement made by BuildFilterQuery in the order of its "?": the keyword
// joins, the since date (when above 0), then the WHERE.
void BindStatement(TQueryWrapper *query, TFilter *filter, bool keywordMode, TDateTime since) {
    // Needed only because the compiler sets its join flags in each walk; their values are not used
    // here.
    bool f = false, w = false, e = false;
    // Declared outside the loop so that the numbering runs on from one part to the next.
    int16_t paramIndex = 0;
    // For "title = T and keyword = K" with a since date S, the K stands in the FROM part, S at the
    // start of the WHERE and T behind it, so they are bound as 0, 1 and 2.
    for (TBindPart part : {TBindPart::KeywordJoins, TBindPart::Where}) {
        // Has to be the same test as in BuildStatement: a date bound without its mark, or a mark
        // without its date, would shift all that follow.
        if (part == TBindPart::Where && since > 0)
            query->setParamDateTime(paramIndex++, since);
        // Starts again for each pass, so that the aliases are numbered as they were in the text.
        int k = 0;
        Compiler c{f, w, e, k, keywordMode, paramIndex, true, query};
        c.joinKeywords = !keywordMode;
        c.bindPart = part;
        CompileNode(c, filter, true);
    }
}

} // namespace

namespace {

// How the keyword grouping's walks differ from the plain statement.
enum class TWalk {
    // The plain statement: article rows or a count, in any group mode.
    None,
    // Starts from the keywords in the order of their index and joins each one's articles to it.
    KeywordsFirst,
    // Reads the columns, the date aside, only on rows without a keyword link (null on the others),
    // and the link's keyword id, not its text: the texts of the keywords met are read afterwards.
    ColumnsWithoutKeyword,
};

// The columns of a walk that reads them only on rows without a keyword link; the same columns in
// the same places as the plain statement's, the link's keyword id in place of the keyword.
void ColumnsWithoutKeyword(TStrings &l, uint16_t mask, bool withFeedColumns, bool feedsJoined) {
    // A case without an else gives null, so rows that have a keyword link carry null in these
    // columns.
    auto only = [&l](const std::string &expr, const std::string &alias) {
        l.push_back("case when article_keywords.keyword_id is null then " + expr + " end as " + alias + ",");
    };
    l.push_back("article_keywords.keyword_id as keywordId,");
    l.push_back("articles.feed_Id as feedId,articles.id as artID,");
    if (mask & 0x1)
        only("articles.guid", "artGuid");
    // Not wrapped like the others, so it is filled on each row; the statement built for this walk
    // is ordered by this date.
    if (mask & 0x2)
        l.push_back("articles.created as artCreated,");
    if (mask & 0x4)
        only("articles.modified", "artModified");
    if (mask & 0x8)
        only("(case when articles.title='' then cast(substring(articles.body from 1 for 512) as varchar(512) "
             "character set utf8)||'...' else articles.title end)",
             "artTitle");
    // The order of the entries is the order of the columns in the plain statement. The aliases
    // made from them differ from the plain ones (art_summary against artSummary), so the two
    // results agree by place and not by name.
    const std::pair<uint16_t, const char *> plain[] = {
        {0x10, "summary"}, {0x20, "creator"},     {0x40, "link"},  {0x80, "readstatus"},     {0x100, "flag"},
        {0x200, "rating"}, {0x400, "articleMD5"}, {0x800, "body"}, {0x1000, "keywordCache"},
    };
    for (const auto &[bit, column] : plain)
        if (mask & bit)
            only(std::string("articles.") + column, std::string("art_") + column);
    // With the page look-ups the caller counts the enclosures and checks the feeds of the rows.
    if (mask & cPageLookupsColumnBit)
        l.push_back("0 as encnt");
    else
        l.push_back("case when article_keywords.keyword_id is null then (select count(*) from enclosures " +
                    TableLockHint + " where enclosures.article_id=articles.id) end as encnt");
    // Without a joined feeds table its columns cannot be read, so the article's own feed id takes
    // their place. If a condition or the order joined the table, the branches below apply.
    if (withFeedColumns && (mask & cPageLookupsColumnBit) && !feedsJoined)
        l.push_back(",articles.feed_Id");
    else if (withFeedColumns && (mask & cFeedIdOnlyColumnBit))
        l.push_back(",case when article_keywords.keyword_id is null then feeds.feed_Id end");
    else if (withFeedColumns)
        for (const char *column :
             {"feed_Id", "title", "link", "homepage", "favIcon", "image", "feedmodified", "eTag", "feedMD5",
              "page_lastmodified", "httpGetTime", "update_interval", "username_", "password_", "archivesize",
              "feedrating", "keywordSeparator", "lastHTTPCode", "rtlEnabled"})
            l.push_back(std::string(",case when article_keywords.keyword_id is null then feeds.") + column +
                        " end");
}

// The article SELECT, or one of the keyword grouping's walks (group mode 5 only).
void BuildStatement(TFilter *filter, const TFilterOrder &order, const TFilterExtraCondition &extraCondition,
                    bool countOnly, bool withFeedColumns, int first, int skip, uint8_t groupMode,
                    uint16_t columnMask, TDateTime since, TWalk walk, std::string &text) {
    // An empty text is the sign that the filter holds no condition, so what the caller passed in
    // must not survive an early return.
    text.clear();
    const bool keywordsFirst = walk == TWalk::KeywordsFirst;
    // The walks select from the keyword link table, which is joined in the keyword group mode
    // only.
    if (walk != TWalk::None && groupMode != cFgKeyword)
        RaiseBadFilter();
    if (groupMode < cFgNone || groupMode > cFgKeyword)
        RaiseBadFilter();
    bool feedsJoin = false, webpagesJoin = false, enclosuresJoin = false;
    TStrings keywordJoins;
    // Compiled before any line is written, because the walk finds out which tables must be joined
    // and which keyword joins are needed.
    const std::string condition = CompileStatementCondition(filter, groupMode == cFgKeyword, feedsJoin,
                                                            webpagesJoin, enclosuresJoin, keywordJoins);
    if (condition.empty())
        return;
    // Has to run before the joins are written, since it can set feedsJoin.
    const std::string orderText = OrderSql(order, groupMode, feedsJoin, webpagesJoin, enclosuresJoin);
    const std::string &hint = TableLockHint;

    TStrings l;
    l.push_back("SELECT " + FirstSkipClause(first, skip));
    if (walk == TWalk::ColumnsWithoutKeyword) {
        ColumnsWithoutKeyword(l, (columnMask & 0x1FFF) == 0 ? (columnMask | 0x1FFF) : columnMask,
                              withFeedColumns, feedsJoin);
    } else if (countOnly) {
        // A joined enclosure or web page row per match would count one article several times.
        l.push_back(webpagesJoin || enclosuresJoin ? "count(distinct articles.id) as cnt"
                                                   : "count(articles.id) as cnt");
    } else {
        if (groupMode == cFgKeyword)
            l.push_back("keywords.value_ as keyword,");
        l.push_back("articles.feed_Id as feedId,articles.id as artID,");
        // A mask that names none of the 13 column bits means all of them: 0 becomes 0x1FFF. Higher
        // bits, such as the one for page look-ups, are kept.
        const uint16_t mask = (columnMask & 0x1FFF) == 0 ? (columnMask | 0x1FFF) : columnMask;
        if (mask & 0x1)
            l.push_back("articles.guid as artGuid,");
        if (mask & 0x2)
            l.push_back("articles.created as artCreated,");
        if (mask & 0x4)
            l.push_back("articles.modified as artModified,");
        // An article without a title shows the first 512 characters of its body followed by "...".
        if (mask & 0x8) {
            // A text, not a blob: a blob result costs every fetched row a temporary blob.
            l.push_back("case when articles.title='' then");
            l.push_back(
                Format("     cast(substring(%s from 1 for 512) as varchar(512) character set utf8)||'...'",
                       "articles.body"));
            l.push_back("else");
            l.push_back("     articles.title");
            l.push_back("end as artTitle,");
        }
        if (mask & 0x10)
            l.push_back("articles.summary as artSummary,");
        if (mask & 0x20)
            l.push_back("articles.creator as artCreator,");
        if (mask & 0x40)
            l.push_back("articles.link as artLink,");
        if (mask & 0x80)
            l.push_back("articles.readstatus as artRState,");
        if (mask & 0x100)
            l.push_back("articles.flag as artFlag,");
        if (mask & 0x200)
            l.push_back("articles.rating as artRating,");
        if (mask & 0x400)
            l.push_back("articles.articleMD5,");
        if (mask & 0x800)
            l.push_back("articles.body as artBody,");
        if (mask & 0x1000)
            l.push_back("articles.keywordCache as artkwCache,");
        // The count is the last column that is always there, so it ends without a comma, and the
        // feed columns after it begin with one. Both the short and the long list are then valid.
        if (columnMask & cPageLookupsColumnBit) {
            l.push_back(" 0 as encnt");
        } else {
            l.push_back(" (select count(*)");
            l.push_back("  from enclosures " + hint);
            l.push_back("  where enclosures.article_id=articles.id) as encnt");
        }
        // With the page look-ups the feeds table is not joined for its columns, so the article's
        // own feed id stands in, unless a condition or the order needed the join anyway.
        if (withFeedColumns && (columnMask & cPageLookupsColumnBit) && !feedsJoin) {
            l.push_back(",articles.feed_Id");
        } else if (withFeedColumns && (mask & cFeedIdOnlyColumnBit)) {
            l.push_back(",feeds.feed_Id");
        } else if (withFeedColumns) {
            l.push_back(",feeds.feed_Id,feeds.title,feeds.link,feeds.homepage,feeds.favIcon,");
            l.push_back("feeds.image,feeds.feedmodified,feeds.eTag,feeds.feedMD5,feeds.page_lastmodified,");
            l.push_back(
                "feeds.httpGetTime,feeds.update_interval,feeds.username_,feeds.password_,feeds.archivesize,");
            l.push_back("feeds.feedrating,feeds.keywordSeparator,feeds.lastHTTPCode,feeds.rtlEnabled");
        }
    }
    if (keywordsFirst) {
        // Outer joins keep this order, so the keywords' index gives the rows keyword by keyword;
        // the WHERE on articles drops the keywords without a matching article.
        l.push_back("FROM keywords " + hint);
        l.push_back("left join article_keywords " + hint + " on");
        l.push_back("(article_keywords.keyword_id=keywords.id)");
        l.push_back("left join articles " + hint + " on");
        l.push_back("(articles.id=article_keywords.article_id)");
    } else {
        l.push_back("FROM articles " + hint);
    }
    // An inner join, so an article whose feed row is missing drops out. The "+0" keeps the index
    // on articles.feed_id out of the join, which leaves the feed to be looked up from the article.
    if ((withFeedColumns && !(columnMask & cPageLookupsColumnBit)) || feedsJoin) {
        l.push_back("inner join feeds " + hint + " on ");
        // The walk stands for the default keyword order, which has an order text.
        if (orderText.empty() && !keywordsFirst)
            l.push_back("(feeds.feed_id=articles.feed_id+0) and (feeds.link not like 'DELMARKED:%') and "
                        "(coalesce(feeds.type_,''))!='OPML'");
        else
            l.push_back("(feeds.feed_id=articles.feed_id+0)");
    }
    // Gives one row per matching page, so an article can appear more than once; the count above
    // uses distinct for that reason.
    if (webpagesJoin) {
        l.push_back("inner join webpages " + hint + " on ");
        l.push_back("(webpages.article_id=articles.id)");
    }
    if (enclosuresJoin) {
        l.push_back("inner join enclosures " + hint + "on");
        l.push_back("(enclosures.article_id=articles.id)");
    }
    // These lines hold the first "?" marks of the statement, as nothing before them has a
    // parameter; BindStatement relies on that.
    l.insert(l.end(), keywordJoins.begin(), keywordJoins.end());
    // Left joins, so that articles without a keyword stay in the result.
    if (groupMode == cFgKeyword && !keywordsFirst) {
        l.push_back("left join article_keywords " + hint + " on");
        l.push_back("(article_keywords.article_id=articles.id)");
        if (walk != TWalk::ColumnsWithoutKeyword) {
            l.push_back("left join keywords " + hint + " on");
            l.push_back("(keywords.id=article_keywords.keyword_id)");
        }
    }
    l.push_back("WHERE");
    if (since > 0)
        l.push_back("(articles.created>=?) and ");
    // The parentheses are needed because the condition may be "A OR B": without them the tests
    // that follow by AND would apply to B alone.
    l.push_back("(");
    l.push_back(condition);
    l.push_back(")");
    if (!extraCondition.Empty()) {
        TFilterExtraCondition extra = extraCondition;
        // Worked on a copy, as the caller's condition is const. If the filter offers no usable
        // index, the "+0" is left out and the extra condition's index may serve.
        extra.AvoidIndex = extra.AvoidIndex && !NoIndexServes(filter);
        l.push_back(ExtraConditionSql(extra));
    }
    l.push_back("AND articles.deleted=0");
    if (keywordsFirst)
        l.push_back("order by keywords.value_"); // without a collation, so that its index gives the order
    else if (!countOnly)
        l.push_back(orderText.empty() ? "order by articles.created desc" : "order by " + orderText);
    text = JoinLines(l);
}

} // namespace

// Makes the text only, with no database access. The values must be bound by BindStatement with the
// same filter, since date and keyword mode. The text is empty when the filter adds no condition,
// so test it before use.
void TFilterWorkShop::BuildFilterQuery(TFilter *filter, const TFilterOrder &order,
                                       const TFilterExtraCondition &extraCondition, bool countOnly,
                                       bool withFeedColumns, int first, int skip, uint8_t groupMode,
                                       uint16_t columnMask, TDateTime since, std::string &text) {
    BuildStatement(filter, order, extraCondition, countOnly, withFeedColumns, first, skip, groupMode,
                   columnMask, since, TWalk::None, text);
}

void TFilterWorkShop::BuildKeywordDateWalkQuery(TFilter *filter, bool withFeedColumns, uint16_t columnMask,
                                                TDateTime since, std::string &text) {
    // Giving the order here also means that the feeds join, if there is one, comes without the
    // link and type tests that belong to a statement without an order.
    BuildStatement(filter, ParseFilterOrder("articles.created desc"), TFilterExtraCondition(), false,
                   withFeedColumns, 0, 0, cFgKeyword, columnMask, since, TWalk::ColumnsWithoutKeyword, text);
}

// When the filter adds no condition, the query is left as it was, neither filled nor prepared, so
// the caller must be ready for that before executing.
void TFilterWorkShop::PrepareKeywordDateWalkQuery(TQueryWrapper *query, TFilter *filter, bool withFeedColumns,
                                                  uint16_t columnMask, TDateTime since) {
    std::string text;
    BuildKeywordDateWalkQuery(filter, withFeedColumns, columnMask, since, text);
    if (text.empty())
        return;
    PutText(*query, text);
    query->prepare();
    // True stands for keyword mode, which the walks always have. It keeps keyword conditions out
    // of the joins when binding, as it did in the text.
    BindStatement(query, filter, true, since);
}

// Gives rows grouped by keyword in the order of the keyword column, without feed columns and
// without a limit.
void TFilterWorkShop::BuildKeywordWalkQuery(TFilter *filter, uint16_t columnMask, TDateTime since,
                                            std::string &text) {
    BuildStatement(filter, TFilterOrder(), TFilterExtraCondition(), false, false, 0, 0, cFgKeyword,
                   columnMask, since, TWalk::KeywordsFirst, text);
}

void TFilterWorkShop::PrepareKeywordWalkQuery(TQueryWrapper *query, TFilter *filter, uint16_t columnMask,
                                              TDateTime since) {
    std::string text;
    BuildKeywordWalkQuery(filter, columnMask, since, text);
    if (text.empty())
        return;
    PutText(*query, text);
    query->prepare();
    BindStatement(query, filter, true, since);
}

// Fills, prepares and binds but does not execute. A filter without a condition leaves the query
// untouched, as in the two walks.
void TFilterWorkShop::PrepareFilterQuery(TQueryWrapper *query, TFilter *filter, const TFilterOrder &order,
                                         int first, int skip, bool withFeedColumns, uint8_t groupMode,
                                         uint16_t columnMask, TDateTime since) {
    std::string text;
    BuildFilterQuery(filter, order, TFilterExtraCondition(), false, withFeedColumns, first, skip, groupMode,
                     columnMask, since, text);
    if (text.empty())
        return;
    PutText(*query, text);
    query->prepare();
    BindStatement(query, filter, groupMode == cFgKeyword, since);
}

// Looks only at the filter's direct children, and accepts a feed id condition with "=" or IN and
// exactly one value. The result tells whether the filter is tied to feeds by their ids.
bool TFilterWorkShop::GetFeedIds(TFilter *filter, TDynIntArray &ids) {
    // -1 marks an unused slot, since real ids are above 0.
    ids.assign(10, -1);
    bool result = false;
    if (!filter)
        return false;
    auto feedCondition = [](TFilter *c) {
        if (!c || (c->Operator != cFoEqual && c->Operator != cFoIn) || c->ValueCount() != 1)
            return false;
        const std::string field = LowerCase(c->Field);
        return field == "articles.feed_id" || field == "feeds.feed_id";
    };
    try {
        // A filter that is nothing but one feed condition: the list is cut to the leading valid
        // ids, so value 7 gives {7}, and value 0 gives an empty list and false.
        if (filter->Children.Count() == 1 && feedCondition(filter->Children.GetItem(0))) {
            ids[0] = ReadInt32(filter->Children.GetItem(0)->GetValue(0));
            result = ids[0] > 0;
            size_t cut = 0;
            while (cut < ids.size() && ids[cut] >= 1)
                ++cut;
            ids.resize(cut);
            return result;
        }
        size_t n = 0;
        bool hasAnd = false;
        for (int i = 0; i < filter->Children.Count(); ++i) {
            TFilter *c = filter->Children.GetItem(i);
            if (c && c->Operator == cFoAnd)
                hasAnd = true;
            if (feedCondition(c)) {
                // Grows in steps and fills the new slots with -1 like the first ones.
                if (n == ids.size())
                    ids.resize(ids.size() + 11, -1);
                ids[n++] = ReadInt32(c->GetValue(0));
            }
        }
        // With several children an AND among them is required as well. On success the unused slots
        // keep their -1, so a reader has to stop at the first one.
        result = hasAnd && n > 0 && ids[0] > 0;
        if (!result)
            ids.clear();
    } catch (...) {
        // The result reached so far stands.
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// The workshop and storage

TFilterWorkShop::TFilterWorkShop(TDbConnWrapper *connection) : FConnection(connection) {
    // This pair serves the write-through setters of the nodes; the storage operations take a
    // transaction and query of their own in RunStored.
    FTransaction = NewTransaction(true);
    FTransaction->setDatabase(connection);
    FQuery = NewQuery(true);
    FQuery->setTransaction(FTransaction);
}

TFilterWorkShop::~TFilterWorkShop() {
    // Nodes keep a plain pointer to their workshop, so a write-through node must not be changed
    // after its workshop is gone.
    ReleaseQuery(FQuery);
    ReleaseTransaction(FTransaction);
}

namespace {

// The frame of the storage operations: the lock, a pooled query on the caller's transaction or
// on an own one that is started and committed here; on an error the transaction in use is rolled
// back and the error raised again.
template <typename Body> void RunStored(TDbConnWrapper *connection, TTranWrapper *callerTr, Body &&body) {
    // Held until the function ends, so one storage operation at a time runs in the process,
    // whatever connection it uses.
    std::lock_guard<std::recursive_mutex> lock(GlobalFilterLock);
    TTranWrapper *own = nullptr;
    TTranWrapper *tr = callerTr;
    // A caller's transaction is neither started nor committed here. It is rolled back on an error,
    // though, together with whatever the caller did in it before.
    if (!tr) {
        own = NewTransaction(true);
        own->setDatabase(connection);
        tr = own;
    }
    TQueryWrapper *query = NewQuery(true);
    query->setTransaction(tr);
    try {
        if (own)
            own->start();
        // The body gets an empty query it may refill as often as needed. It reports failure by
        // raising; returning early still leads to the commit.
        body(*query);
        SafeClose(query);
        query->sql().clear();
        if (own)
            own->commit();
    } catch (...) {
        // The cursor is closed before the rollback ends the transaction it belongs to.
        SafeClose(query);
        // An error from the rollback is swallowed, so that the caller sees the one that caused it.
        try {
            if (tr->inTransaction())
                tr->rollback();
        } catch (...) {
        }
        ReleaseQuery(query);
        ReleaseTransaction(own);
        throw;
    }
    ReleaseQuery(query);
    ReleaseTransaction(own);
}

} // namespace

TFilter *TFilterWorkShop::LoadAllFilters() {
    // The container is a root of its own, named "*", that owns the stored filters as children. The
    // unique_ptr frees it if loading raises; on success the caller gets the ownership.
    auto all = std::make_unique<TFilter>(this, false, true);
    all->Field = "*";
    LoadFilter(-1, nullptr, all.get());
    return all.release();
}

// An id of -1 means all stored roots. With a container they are handed to it and the result is the
// last one; otherwise the caller owns the node returned. Null means that nothing was found.
TFilter *TFilterWorkShop::LoadFilter(int32_t id, TTranWrapper *transaction, TFilter *container) {
    TFilter *result = nullptr;
    RunStored(FConnection, transaction,
              [&](TQueryWrapper &query) { result = LoadFilterLocked(id, query, container); });
    return result;
}

TFilter *TFilterWorkShop::LoadFilterLocked(int32_t id, TQueryWrapper &query, TFilter *container) {
    TStrings lines{"select field,folderid,id,weight", "from sqlfilters", "where "};
    if (id != -1)
        lines.push_back(" id=? and ");
    lines.push_back("coalesce(parent_node,0)=0");
    // Weight 0 sorts as 32767 and so comes first, before the other roots by falling weight; equal
    // weights go by id.
    lines.push_back("order by (case when weight=0 then 32767 else weight end) desc,id asc");
    PutLines(query, lines);
    query.prepare();
    if (id != -1)
        query.setParamInt(0, id);
    // Nodes loaded without a container write changes of name, type and weight straight to the
    // database.
    const bool writeThrough = container == nullptr;
    const bool intoContainer = id == -1 && container != nullptr;
    // Nodes not handed to the container are held here until one of them is returned.
    std::vector<std::unique_ptr<TFilter>> held;
    std::vector<TFilter *> loaded;
    ExecTimed(&query);
    while (!query.eof()) {
        auto node = std::make_unique<TFilter>(this, writeThrough, true);
        node->Field = query.fieldAsString(0);
        node->FolderId = query.fieldAsInt(1);
        node->Id = query.fieldAsInt(2);
        node->Weight = static_cast<int16_t>(query.fieldAsInt(3));
        node->ParentId = 0;
        loaded.push_back(node.get());
        if (intoContainer)
            container->Children.Add(node.release());
        else
            held.push_back(std::move(node));
        query.next();
    }
    // The same query loads the children next, so the roots must be read to the end before it is
    // refilled.
    SafeClose(&query);
    // Starts with the ids of all roots and is shared by all their subtrees, so no stored node is
    // loaded twice in this call.
    std::vector<int32_t> seen;
    for (TFilter *node : loaded)
        seen.push_back(node->Id);
    for (TFilter *node : loaded)
        LoadChildren(query, node, writeThrough, seen);
    if (loaded.empty())
        return nullptr;
    // Releases the last node to the caller; the vector frees the others on return. If an exception
    // comes before this, it frees them all.
    if (!intoContainer) {
        // Only the last node is returned; the others would have no owner.
        TFilter *last = held.back().release();
        return last;
    }
    return loaded.back();
}

std::unordered_map<int32_t, std::vector<std::unique_ptr<TFilter>>>
TFilterWorkShop::LoadFiltersByFolder(TTranWrapper *transaction) {
    std::unordered_map<int32_t, std::vector<std::unique_ptr<TFilter>>> byFolder;
    RunStored(FConnection, transaction, [&](TQueryWrapper &query) {
        // A statement per node and per condition made the tree's load grow with every filter (the
        // values table has no index on its node): all rows come at once and are put together here.
        std::vector<std::pair<int32_t, TFilter *>> tops; // folder id, node
        // Runs parallel to tops, entry by entry, and owns the nodes until they are moved to their
        // folders; if a later step raises, they are freed from here.
        std::vector<std::unique_ptr<TFilter>> held;
        PutLines(query,
                 {"select field,folderid,id,weight", "from sqlfilters", "where coalesce(parent_node,0)=0",
                  "order by (case when weight=0 then 32767 else weight end) desc,id asc"});
        ExecTimed(&query);
        for (; !query.eof(); query.next()) {
            auto node = std::make_unique<TFilter>(this, true, true);
            node->Field = query.fieldAsString(0);
            node->FolderId = query.fieldAsInt(1);
            node->Id = query.fieldAsInt(2);
            node->Weight = static_cast<int16_t>(query.fieldAsInt(3));
            tops.emplace_back(node->FolderId, node.get());
            held.push_back(std::move(node));
        }
        SafeClose(&query);

        struct Row {
            int32_t id, parent;
            std::string field;
            uint8_t op, type;
            int32_t folder;
            int16_t weight;
        };
        std::unordered_map<int32_t, std::vector<Row>> children; // parent id → rows by id
        // The order by id fixes the order of siblings, and with it the place of the AND and OR
        // nodes between the conditions.
        PutLines(query, {"select id,field,opertype,datatype,folderid,weight,parent_node", "from sqlfilters",
                         "where parent_node<>0", "order by id"});
        ExecTimed(&query);
        for (; !query.eof(); query.next())
            children[query.fieldAsInt(6)].push_back({query.fieldAsInt(0), query.fieldAsInt(6),
                                                     query.fieldAsString(1), StoredByte(query.fieldAsInt(2)),
                                                     StoredByte(query.fieldAsInt(3)), query.fieldAsInt(4),
                                                     static_cast<int16_t>(query.fieldAsInt(5))});
        SafeClose(&query);

        std::unordered_map<int32_t, std::vector<std::string>> values; // node id → values as stored
        // Values belong to nodes below a root, so without such nodes there is nothing to fetch.
        if (!children.empty()) {
            PutLines(query, {"select node_id,value_ from sqlfiltervalues"});
            ExecTimed(&query);
            for (; !query.eof(); query.next())
                values[query.fieldAsInt(0)].push_back(query.fieldAsString(1));
            SafeClose(&query);
        }

        // Each top node's subtree as LoadFilter builds it; the ids met end a cycle of parent links.
        std::function<void(TFilter *, std::set<int32_t> &)> attach = [&](TFilter *parent,
                                                                         std::set<int32_t> &seen) {
            auto rows = children.find(parent->Id);
            if (rows == children.end())
                return;
            std::vector<TFilter *> added;
            for (const Row &row : rows->second) {
                // insert reports false for an id already met, which skips the row.
                if (!seen.insert(row.id).second)
                    continue;
                auto node = std::make_unique<TFilter>(this, true, true);
                node->Id = row.id;
                node->Field = row.field;
                node->Operator = row.op;
                node->DataType = row.type;
                node->FolderId = row.folder;
                node->Weight = row.weight;
                node->ParentId = row.parent;
                added.push_back(node.get());
                parent->Children.Add(node.release());
            }
            // Runs after all siblings are attached, so each of them is in seen before any subtree
            // is walked, as in LoadChildren.
            for (TFilter *node : added)
                attach(node, seen);
            for (TFilter *node : added) {
                // Joiners carry no values; only conditions get theirs.
                if (node->Operator <= cFoAnd)
                    continue;
                auto stored = values.find(node->Id);
                if (stored != values.end())
                    for (const std::string &value : stored->second)
                        node->AddValue(value);
            }
        };
        for (const auto &top : tops) {
            // A new set for each root, holding the root itself, so that a link back to it is
            // ignored too.
            std::set<int32_t> seen{top.second->Id};
            attach(top.second, seen);
        }
        // Done last, when all subtrees are complete. Moving in this order keeps the filters of a
        // folder sorted by weight and id.
        for (size_t i = 0; i < held.size(); ++i)
            byFolder[tops[i].first].push_back(std::move(held[i]));
    });
    return byFolder;
}

// Loads one level, then the levels below it through the same query. seen has to hold the parent's
// id already, or a link back to the parent would not be noticed.
void TFilterWorkShop::LoadChildren(TQueryWrapper &query, TFilter *parent, bool writeThrough,
                                   std::vector<int32_t> &seen) {
    // The subselect counts the children of each child, which saves a statement for every leaf.
    PutLines(query, {"select x.id,x.field,x.opertype,x.datatype,x.folderid,",
                     "coalesce((select count(y.id) from sqlfilters y where y.parent_node=x.id),0) as parent,",
                     "x.weight,x.parent_node", "from sqlFilters x", "where x.parent_node=?", "order by id"});
    query.prepare();
    query.setParamInt(0, parent->Id);
    ExecTimed(&query);
    std::vector<std::pair<TFilter *, int32_t>> added;
    while (!query.eof()) {
        const int32_t id = query.fieldAsInt(0);
        // A stored parent link that leads back to a node already loaded ends the walk there.
        bool cycle = false;
        for (int32_t s : seen)
            if (s == id) {
                cycle = true;
                break;
            }
        if (!cycle) {
            seen.push_back(id);
            auto node = std::make_unique<TFilter>(this, writeThrough, true);
            node->Id = id;
            node->Field = query.fieldAsString(1);
            node->Operator = StoredByte(query.fieldAsInt(2));
            node->DataType = StoredByte(query.fieldAsInt(3));
            node->FolderId = query.fieldAsInt(4);
            node->Weight = static_cast<int16_t>(query.fieldAsInt(6));
            node->ParentId = query.fieldAsInt(7);
            added.push_back({node.get(), query.fieldAsInt(5)});
            parent->Children.Add(node.release());
        }
        query.next();
    }
    // The recursion refills this query, so its rows must have been read in full; added keeps what
    // is still needed of them.
    SafeClose(&query);
    for (auto &entry : added)
        if (entry.second > 0)
            LoadChildren(query, entry.first, true, seen);
    LoadValues(query, parent);
}

// Fills the direct children of parent only. LoadChildren calls it once per level it loads, so each
// condition is reached exactly once, which matters because AddValue appends.
void TFilterWorkShop::LoadValues(TQueryWrapper &query, TFilter *parent) {
    for (int i = 0; i < parent->Children.Count(); ++i) {
        TFilter *child = parent->Children.GetItem(i);
        if (child->Operator <= cFoAnd)
            continue;
        PutLines(query, {Format("select value_ from sqlfiltervalues where node_id=%d", child->Id)});
        ExecTimed(&query);
        while (!query.eof()) {
            child->AddValue(query.fieldAsString(0));
            query.next();
        }
        SafeClose(&query);
    }
}

// Replaces the stored tree by the one in memory. The root keeps its row and id if it has one;
// everything below is deleted and inserted with new ids, which are written back into the nodes.
void TFilterWorkShop::SaveFilter(TFilter *filter, TTranWrapper *transaction) {
    // Taken here as well as in RunStored, so that noting the old ids, saving and giving them back
    // happen as one step for other threads.
    std::lock_guard<std::recursive_mutex> lock(GlobalFilterLock);
    if (!filter)
        RaiseMsg(msg65181);
    KELPO_ASSERT(filter->ParentId == 0, "You can only save rootnode !");
    // A root holds no operator of its own; InsertSingleCondition writes 0 for it without looking.
    if (filter->Operator != cFoNone)
        RaiseBadFilter();
    TSavedIds saved;
    // Has to come before the first statement, as the inserts overwrite the ids in the nodes.
    saved.Take(filter);
    saved.topField = filter->Field;
    try {
        RunStored(FConnection, transaction, [&](TQueryWrapper &query) {
            // Set here rather than through the write-through setter: its own transaction would
            // update the row this one updates below, which then fails as a concurrent update.
            if (filter->Field.empty())
                filter->Field = "noname";
            // Spares the root's row, so that its id stays good for whoever refers to it.
            DeleteNodeRows(query, filter, true);
            if (filter->Id != 0) {
                PutLines(query,
                         {"update SQLFilters",
                          "set field=substring(? from 1 for 512),operType=?,datatype=?,folderid=?,weight=?",
                          "where id=?"});
                query.prepare();
                query.setParamString(0, StoredFieldText(filter->Field));
                query.setParamInt(1, filter->Operator);
                query.setParamInt(2, filter->DataType);
                query.setParamInt(3, filter->FolderId);
                query.setParamInt(4, filter->Weight);
                query.setParamInt(5, filter->Id);
                ExecTimed(&query);
                // No row is hit when the root has been deleted meanwhile; the save then fails as a
                // whole instead of storing children without a root.
                KELPO_ASSERT(query.rowsAffected() == 1, "Rootnode update failed !");
                SafeClose(&query);
            } else if (InsertSingleCondition(query, filter)) {
                // Leaves the lambda only: RunStored still closes the query and commits. The root,
                // its condition and the value are stored by then, so SaveNode has nothing to add.
                return;
            } else {
                InsertNode(query, 0, filter);
            }
            // The root's id is set by now on both paths, which SaveNode checks.
            SaveNode(query, filter->Id, filter, filter);
        });
    } catch (...) {
        // The rows this save inserted were rolled back: their ids must not stay in memory.
        saved.Restore();
        filter->Field = saved.topField;
        throw;
    }
}

// A new filter of one condition with one value (what an OPML import makes for each feed) goes in one
// execute: the three inserts one after another cost most of a long import. The rows are those the
// statements below store, in the same order; the ids still come from the tables' triggers.
bool TFilterWorkShop::InsertSingleCondition(TQueryWrapper &query, TFilter *filter) {
    // False means that nothing was written and the general path should be taken. The last test
    // compares sizes: a value cut by StoredFieldText is longer than 512 characters and would not
    // fit the block's parameter.
    if (!SingleConditionInOneExecute || filter->Id != 0 || filter->Children.Count() != 1)
        return false;
    TFilter *condition = filter->Children.GetItem(0);
    if (!condition || condition->Operator <= cFoAnd || condition->Children.Count() != 0 ||
        condition->Values.size() != 1 ||
        StoredFieldText(condition->Values.front().Value).size() != condition->Values.front().Value.size())
        return false;
    if (condition->Field.empty())
        RaiseBadFilter();
    if (condition->Operator < cFoNoTest)
        CanonicalFilterField(condition->Field); // a field that could never compile is not stored
    PutLines(query,
             {"execute block (tf varchar(512) character set utf8=?,td smallint=?,tw smallint=?,fo integer=?,",
              "cf varchar(512) character set utf8=?,co integer=?,cd smallint=?,cfo integer=?,",
              "cw smallint=?,cv varchar(512) character set utf8=?)",
              "returns (top_id integer,node_id integer)", "as", "begin",
              "insert into SQLFilters(parent_node,field,operType,datatype,folderid,weight)",
              "values(0,:tf,0,:td,:fo,:tw) returning id into :top_id;",
              "insert into SQLFilters(parent_node,field,operType,datatype,folderid,weight)",
              "values(:top_id,:cf,:co,:cd,:cfo,:cw) returning id into :node_id;",
              "insert into SQLFilterValues(node_id,value_) values(:node_id,:cv);", "suspend;", "end"});
    // The parameters are numbered in the order of the block's head: tf, td, tw, fo for the root,
    // then cf, co, cd, cfo, cw and cv for the condition. A change there must be repeated in the
    // bindings.
    query.prepare();
    query.setParamString(0, StoredFieldText(filter->Field));
    query.setParamInt(1, filter->DataType);
    query.setParamInt(2, filter->Weight);
    query.setParamInt(3, filter->FolderId);
    query.setParamString(4, StoredFieldText(condition->Field));
    query.setParamInt(5, condition->Operator);
    query.setParamInt(6, condition->DataType);
    query.setParamInt(7, condition->FolderId);
    query.setParamInt(8, condition->Weight);
    query.setParamString(9, condition->Values.front().Value);
    ExecTimed(&query);
    // The block's "suspend" hands out one row with both new ids.
    filter->Id = query.fieldAsInt(0);
    condition->Id = query.fieldAsInt(1);
    condition->ParentId = filter->Id;
    SafeClose(&query);
    return true;
}

// Walks the tree parent first, since a child's row needs the id its parent received. The top
// itself is not inserted here, because SaveFilter has stored it already.
void TFilterWorkShop::SaveNode(TQueryWrapper &query, int32_t parentId, TFilter *top, TFilter *node) {
    if ((node->Operator > cFoAnd && node->Field.empty()) || (node == top && top->Id == 0))
        RaiseBadFilter();
    if (node->Operator > cFoAnd && node->Operator < cFoNoTest)
        CanonicalFilterField(node->Field); // a field that could never compile is not stored
    // Stays the parent's id for the top and for an inner node with cFoNone: such a node gets no
    // row and its children are attached to the level above.
    int32_t id = parentId;
    if (node != top && node->Operator != cFoNone) {
        id = InsertNode(query, parentId, node);
        node->ParentId = parentId;
        if (node->Operator > cFoAnd)
            InsertValues(query, id, node);
    }
    // Siblings are inserted in list order and loaded by id, so their order, and the place of each
    // AND and OR, rests on ids that rise with the inserts.
    for (int i = 0; i < node->Children.Count(); ++i)
        SaveNode(query, id, top, node->Children.GetItem(i));
}

// Stores the node without its values or children and writes the new id into it. Type, folder and
// weight are stored as they are; the name is cut to the column's length.
int32_t TFilterWorkShop::InsertNode(TQueryWrapper &query, int32_t parentId, TFilter *node) {
    // RETURNING gives this row's id; reading the generator afterwards could see another
    // attachment's insert.
    PutLines(query, {"insert into SQLFilters(parent_node,field,operType,datatype,folderid,weight)",
                     "values(?,substring(? from 1 for 512),?,?,?,?)", "returning id"});
    query.prepare();
    query.setParamInt(0, parentId);
    query.setParamString(1, StoredFieldText(node->Field));
    query.setParamInt(2, node->Operator);
    query.setParamInt(3, node->DataType);
    query.setParamInt(4, node->FolderId);
    query.setParamInt(5, node->Weight);
    ExecTimed(&query);
    node->Id = query.fieldAsInt(0);
    SafeClose(&query);
    return node->Id;
}

void TFilterWorkShop::InsertValues(TQueryWrapper &query, int32_t nodeId, TFilter *node) {
    PutLines(query, {"insert into SQLFilterValues(node_id,value_)", "values(?,?)"});
    query.prepare();
    // Prepared once and executed per value. A condition without values stores none, and compiling
    // it later raises.
    for (const TFilterData &value : node->Values) {
        query.setParamInt(0, nodeId);
        query.setParamString(1, value.Value);
        ExecTimed(&query);
    }
    SafeClose(&query);
}

// Removes rows only: the nodes in memory stay, with ids that no longer exist in the database. Null
// is accepted and does nothing.
void TFilterWorkShop::DeleteFilter(TFilter *filter, bool keepTopNode, TTranWrapper *transaction) {
    if (!filter)
        return;
    RunStored(FConnection, transaction,
              [&](TQueryWrapper &query) { DeleteNodeRows(query, filter, keepTopNode); });
}

void TFilterWorkShop::DeleteNodeRows(TQueryWrapper &query, TFilter *node, bool keep) {
    std::vector<int32_t> ids;
    std::set<int32_t> known;
    // Ids of 0 belong to nodes never stored, and known keeps out ids found both in memory and in
    // the table.
    auto add = [&](int32_t id) {
        if (id > 0 && known.insert(id).second)
            ids.push_back(id);
    };
    // The nodes in memory, children first.
    std::function<void(TFilter *, bool)> walk = [&](TFilter *n, bool keepThis) {
        for (int i = 0; i < n->Children.Count(); ++i)
            walk(n->Children.GetItem(i), false);
        // keepThis spares a real root only; a node with a parent is deleted even when the caller
        // asks to keep it.
        if (!(keepThis && n->ParentId == 0))
            add(n->Id);
    };
    walk(node, keep);
    // And every stored node below it, also those no longer in memory (a deleted condition would
    // otherwise come back at the next load). The set of ids visited ends a cycle of parent links.
    if (node->Id > 0) {
        // The starting node is marked as visited, so a link back to it cannot add it here. Whether
        // its own row goes was decided by the walk above.
        std::set<int32_t> visited{node->Id};
        std::vector<int32_t> frontier{node->Id};
        PutLines(query, {"select id from sqlfilters where parent_node=?"});
        query.prepare();
        while (!frontier.empty()) {
            // Taken from the end, which is cheap; the order does not matter, because nothing is
            // deleted before all ids are collected.
            const int32_t parent = frontier.back();
            frontier.pop_back();
            query.setParamInt(0, parent);
            ExecTimed(&query);
            while (!query.eof()) {
                const int32_t id = query.fieldAsInt(0);
                if (visited.insert(id).second) {
                    frontier.push_back(id);
                    add(id);
                }
                query.next();
            }
            SafeClose(&query);
        }
    }
    // Each statement prepared once for all the nodes: a text per id was prepared per id.
    if (ids.empty())
        return;
    for (const char *sql :
         {"delete from SQLFilterValues where node_id=?", "delete from sqlfilters where id=?",
          "delete from Variables where type_='filter' and itemId=?"}) {
        PutLines(query, {sql});
        query.prepare();
        for (int32_t id : ids) {
            query.setParamInt(0, id);
            ExecTimed(&query);
            SafeClose(&query);
        }
    }
}

// Copies one node without its children. Folder and parent are not taken over, and changes to the
// copy are not written through. Without keepId its Id is 0, so SaveFilter stores a copied root as
// a new filter.
TFilter *TFilterWorkShop::NewCopy(TFilter *node, bool keepId) {
    auto *copy = new TFilter(this, false, true);
    copy->Field = node->Field;
    copy->DataType = node->DataType;
    copy->Weight = node->Weight;
    copy->Operator = node->Operator;
    if (keepId)
        copy->Id = node->Id;
    copy->Values = node->Values;
    return copy;
}

// Without a target, a new root is made from the source and the caller owns it. With one, only the
// source's children are added behind those it has; its own name and type stay.
TFilter *TFilterWorkShop::CopyFilter(TFilter *source, TFilter *target, bool keepIds) {
    if (!source)
        return target;
    if (!target)
        target = NewCopy(source, keepIds);
    const int count = source->Children.Count(); // fixed first: source may be the target
    for (int i = 0; i < count; ++i)
        CopyNode(target, source->Children.GetItem(i), keepIds);
    return target;
}

TFilter *TFilterWorkShop::CopyNode(TFilter *parent, TFilter *node, bool keepIds) {
    TFilter *copy = NewCopy(node, keepIds);
    // Attached before its children are copied, so if a later copy raises, the nodes made so far
    // belong to the tree of parent.
    parent->Children.Add(copy);
    for (int i = 0; i < node->Children.Count(); ++i)
        CopyNode(copy, node->Children.GetItem(i), false);
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Counts

namespace {

// Runs one counting statement in a read of its own: the filter's text with its values if there is
// one, the fallback otherwise. It does not take GlobalFilterLock.
int32_t RunCount(TDbConnWrapper *connection, TFilter *filter, const std::string &filterText,
                 const std::string &fallback, TDateTime since) {
    TPooledSession s(connection);
    int32_t result = 0;
    try {
        s.tr->start();
        SafeClose(s.query);
        s.query->sql().clear();
        // The parameters exist in the filter's text only, so text and binding have to follow the
        // same choice.
        const bool useFilter = !filterText.empty();
        if (useFilter)
            PutText(*s.query, filterText);
        else
            s.query->sql().add(fallback);
        s.query->prepare();
        // The whole-table statements have no parameter for the date.
        if (useFilter)
            BindStatement(s.query, filter, false, since);
        ExecTimed(s.query);
        // A statement that returns no row counts as 0.
        if (!s.query->eof())
            result = s.query->fieldAsInt(0);
        SafeClose(s.query);
        s.tr->commit();
    } catch (...) {
        // Closes and rolls back, then raises the same error again; the session object releases the
        // query and transaction on the way out.
        SafeClose(s.query);
        try {
            if (s.tr->inTransaction())
                s.tr->rollback();
        } catch (...) {
        }
        throw;
    }
    return result;
}

} // namespace

// Counts the unread articles of a filter, from since on if it is above 0. If the filter adds no
// condition, or is null, kind chooses one of the whole-table counts instead. With a filter text,
// kind is not looked at.
int32_t TFilterWorkShop::CountUnreadArticles(TDbConnWrapper *connection, TFilter *filter, TDateTime since,
                                             int kind) {
    // A date has no effect on the whole-table statements, so without a filter only -1, meaning no
    // date, is accepted.
    if (since != -1 && !filter)
        throw Exception("Empty filter !");
    std::string text;
    // 2147483647 is the largest value of the row limit, which a count with its single row never
    // reaches.
    if (filter)
        BuildFilterQuery(filter, TFilterOrder(), UnreadOnlyCondition(), true, false, 2147483647, 0, cFgNone,
                         0, since, text);
    std::string fallback;
    switch (kind) {
    case 0:
        fallback = "select count(articles.id) as cnt FROM articles WHERE articles.readstatus=0 AND "
                   "articles.deleted=0";
        break;
    case 1:
        fallback = "select count(articles.id) as cnt FROM articles WHERE articles.readstatus=1 AND "
                   "articles.deleted=0";
        break;
    case 2:
        fallback = "select count(articles.id) as cnt FROM articles WHERE articles.deleted=0";
        break;
    default:
        // An unknown kind matters only when the fallback would be used.
        if (text.empty())
            throw Exception(Format("Invalid count kind %d", kind));
    }
    return RunCount(connection, filter, text, fallback, since);
}

// Counts read and unread articles alike, with deleted ones left out by the statement itself.
int32_t TFilterWorkShop::CountFilterArticles(TDbConnWrapper *connection, TFilter *filter) {
    std::string text;
    if (filter)
        BuildFilterQuery(filter, TFilterOrder(), TFilterExtraCondition(), true, false, 2147483647, 0, cFgNone,
                         0, 0, text);
    // A filter without a condition counts as 0 here, not as all articles, unlike the fallback of
    // CountUnreadArticles.
    if (text.empty())
        return 0;
    return RunCount(connection, filter, text, std::string(), 0);
}

} // namespace kelpo
