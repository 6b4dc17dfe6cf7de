// The feed worker's scheduling and purge: the next update of a feed, its smart interval, the
// archive beyond its size, and the answer code kept with the feed's row.
#include "kelpo_WorkerThreadPrAtomRssFeeds_parts.h"

#include <thread>

namespace kelpo {

using namespace worker_detail;

// ---------------------------------------------------------------------------------------------
// Database helpers

void TkelpoWorkerThreadPrAtomRssFeeds::StartTransaction() {
    // An open transaction is joined, not nested, so a commit by the method that called this also
    // commits whatever was written before it in the same transaction.
    if (!FTransaction->inTransaction())
        FTransaction->start();
}

// Made for catch blocks: the query is closed before the rollback, and nothing thrown here gets
// out, so a following throw still passes on the first error.
void TkelpoWorkerThreadPrAtomRssFeeds::RollbackQuietly() {
    try {
        SafeClose(FQuery);
        if (FTransaction && FTransaction->inTransaction())
            FTransaction->rollback();
    } catch (...) {
    }
}

// Commits on its own and passes failures on after the rollback; WritePendingHttpCode is the caller
// that swallows them.
void TkelpoWorkerThreadPrAtomRssFeeds::UpdateLastHttpCode(int32_t feedId, int32_t code) {
    try {
        StartTransaction();
        runStatement(FQuery, {"update feeds", "set lastHTTPCode=?", "where feed_id=?"},
                     [&](TQueryWrapper &q) {
                         q.setParamInt(0, code);
                         q.setParamInt(1, feedId);
                     });
        FTransaction->commit();
    } catch (...) {
        RollbackQuietly();
        throw;
    }
}

void TkelpoWorkerThreadPrAtomRssFeeds::StoreProcessingError(int32_t feedId, const std::string &text) {
    try {
        StartTransaction();
        runStatement(FQuery,
                     {"update feeds", "set lastFeedProcessingError=?",
                      "where feed_id=? and lastFeedProcessingError<>?"},
                     [&](TQueryWrapper &q) {
                         // The same cut text is stored and compared. Comparing the full text would
                         // make a long message differ from its stored form each time and rewrite
                         // the row for nothing.
                         const std::string cut = CutToColumn(text, 200);
                         q.setParamString(0, cut);
                         q.setParamInt(1, feedId);
                         q.setParamString(2, cut);
                     });
        FTransaction->commit();
    } catch (...) {
        // A full disk may refuse this too: the event still carries the reason.
        RollbackQuietly();
    }
}

// A road that wrote nothing of the feed's row after its 200 answer still keeps the code.
void TkelpoWorkerThreadPrAtomRssFeeds::WritePendingHttpCode() {
    if (FPendingHttpCode != 0 && FeedId > 0) {
        try {
            UpdateLastHttpCode(FeedId, FPendingHttpCode);
        } catch (...) {
        }
    }
    // Cleared even when the write failed, so the code is tried once here and cannot end up on the
    // next feed's row.
    FPendingHttpCode = 0;
}

// Sets the feed's next and last update times in one commit. A failure code takes the fixed retry
// delay, a positive stored interval comes next, and the smart interval serves the rest. Errors are
// rolled back and rethrown, so callers must expect them.
void TkelpoWorkerThreadPrAtomRssFeeds::ScheduleNextUpdate(int32_t feedId, bool readInterval,
                                                          int32_t statusCode, bool storeStatusCode) {
    if (feedId <= 0)
        return;
    try {
        StartTransaction();
        const TDateTime now = CurrentUtcTime();
        TDateTime next;
        if (statusCode == 302 || statusCode == 404 || statusCode == 500 || statusCode == cFailureCode) {
            next = now + ErrorRetryMinutes.load() * cOneMinute;
        } else {
            // Zero means no interval of its own: without readInterval, or with no row found, the
            // smart interval decides.
            int32_t interval = 0;
            if (readInterval) {
                SafeClose(FQuery);
                FQuery->sql().clear();
                FQuery->sql().add(
                    Format("select update_interval from feeds %s where feed_id=?", TableLockHint));
                FQuery->setParamInt(0, feedId);
                FQuery->execute();
                if (!FQuery->eof())
                    interval = FQuery->fieldAsInt(0);
                SafeClose(FQuery);
            }
            // Times count in days, so 1.0 is one day. A stored interval of 3000 minutes is kept as
            // it is, while a smart interval of 3000 is cut to 1440.
            if (interval > 0)
                next = now + interval * cOneMinute;
            else
                next = std::min(now + ComputeSmartInterval(feedId) * cOneMinute, now + 1.0);
        }
        // A code still waiting from this feed's answer goes in with the same statement, unless the
        // caller stores its own, which then wins. The test on FeedId keeps it off another feed's
        // row.
        const bool pending = !storeStatusCode && FPendingHttpCode != 0 && feedId == FeedId;
        runStatement(FQuery,
                     {std::string("update feeds set next_feedupdate=?,last_feedupdate=?") +
                      (storeStatusCode || pending ? ",lastHTTPCode=?" : "") + " where feed_id=?"},
                     [&](TQueryWrapper &q) {
                         // The code's mark is optional, so the positions are counted: the feed id
                         // is parameter 3 with a code and 2 without.
                         int p = 0;
                         q.setParamDateTime(p++, next);
                         q.setParamDateTime(p++, now);
                         if (storeStatusCode || pending)
                             q.setParamInt(p++, pending ? FPendingHttpCode : statusCode);
                         q.setParamInt(p, feedId);
                     });
        FTransaction->commit();
        // Only after the commit: if the update fails, the code stays for WritePendingHttpCode.
        if (feedId == FeedId)
            FPendingHttpCode = 0;
    } catch (...) {
        RollbackQuietly();
        throw;
    }
}

std::vector<TDateTime> TkelpoWorkerThreadPrAtomRssFeeds::NewestArticleTimes(int32_t feedId, bool &firstNull) {
    // ComputeSmartInterval gets here with the caller's transaction open. Only a transaction begun
    // here is ended here; otherwise the commit would close the caller's work halfway.
    const bool own = !FTransaction->inTransaction();
    std::vector<TDateTime> times;
    firstNull = true;
    try {
        StartTransaction();
        SafeClose(FQuery);
        FQuery->sql().clear();
        FQuery->sql().add("select  FIRST  10 modified");
        FQuery->sql().add("from articles " + TableLockHint);
        FQuery->sql().add("where feed_id=?");
        // The feed's own date index hands over its ten newest rows without reading the others; where
        // that index is missing, the plan falls back to sorting the feed's rows. Walking the global
        // date index instead would read other feeds' articles until ten of this one's came by.
        FQuery->sql().add("order by feed_id desc, modified desc");
        FQuery->setParamInt(0, feedId);
        FQuery->execute();
        bool first = true;
        while (!FQuery->eof()) {
            // Only the first row's null is noted, and firstNull stays true when there are no rows,
            // so both cases lead to the default interval.
            if (first)
                firstNull = FQuery->fieldIsNull(0);
            first = false;
            times.push_back(FQuery->fieldAsDateTime(0));
            FQuery->next();
        }
        SafeClose(FQuery);
        if (own)
            FTransaction->commit();
    } catch (...) {
        if (own)
            RollbackQuietly();
        throw;
    }
    return times;
}

// Gives minutes, never under 10, from the geometric mean of the gaps between recent articles. Long
// silences weigh less than in a plain average: gaps of 3600 and 14400 seconds give 7200, not 9000.
int32_t TkelpoWorkerThreadPrAtomRssFeeds::ComputeSmartInterval(int32_t feedId) {
    if (GetStopRequested())
        throw EAbort();
    bool firstNull = true;
    const std::vector<TDateTime> times = NewestArticleTimes(feedId, firstNull);
    if (times.empty() || firstNull)
        return 10;
    auto gapSeconds = [](TDateTime a, TDateTime b) {
        return static_cast<long double>(std::trunc(std::fabs(a - b) * 86400.0));
    };
    std::vector<long double> gaps;
    // The time since the newest article counts as a gap too, so a feed that has gone quiet is
    // asked less often.
    gaps.push_back(gapSeconds(CurrentUtcTime(), times[0]));
    // The times are taken in separate pairs, 0-1, 2-3 and so on: ten times give five gaps here,
    // and an odd last one is left out.
    for (size_t i = 0; i + 1 < times.size(); i += 2)
        gaps.push_back(gapSeconds(times[i], times[i + 1]));
    long double logSum = 0;
    int k = 0;
    for (long double g : gaps) {
        // Gaps of a minute or less come from articles published together and would pull the mean
        // down; a gap of zero has no finite logarithm at all.
        if (g > 60) {
            logSum += std::log(g);
            ++k;
        }
    }
    if (k == 0)
        return 10;
    const long double mean = std::exp(logSum / k);
    long double minutes = mean / 60;
    // The slower the feed, the smaller the share of its mean gap: 7200 seconds give 120 / 2 = 60
    // minutes, 9000 give 150 / 3 = 50, and 40000 give about 667 / 4, rounded to 167.
    if (mean > 36000)
        minutes /= 4;
    else if (mean > 7200)
        minutes /= 3;
    else
        minutes /= 2;
    const long double rounded = std::nearbyint(minutes); // halves to even
    if (rounded < 10)
        return 10;
    // The limit is tested before the cast, because converting a value outside int32_t is
    // undefined.
    return rounded > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rounded);
}

int32_t TkelpoWorkerThreadPrAtomRssFeeds::PurgeArchive(int32_t feedId, int32_t archiveSize) {
    // A size of zero or less purges nothing; it does not mean an empty archive.
    if (feedId <= 0 || archiveSize <= 0)
        return 0;
    TDynIntArray purged;
    try {
        StartTransaction();
        SafeClose(FQuery);
        FQuery->sql().clear();
        // flag+0: almost every article has flag 0, so the flag index would be read whole each time.
        FQuery->sql().add("select count(*) as total");
        FQuery->sql().add("from articles" + TableLockHint);
        FQuery->sql().add("where feed_id=?");
        FQuery->sql().add(" and deleted=0");
        FQuery->sql().add(" and flag+0=0");
        FQuery->setParamInt(0, feedId);
        FQuery->execute();
        const int32_t total = FQuery->eof() ? 0 : FQuery->fieldAsInt(0);
        SafeClose(FQuery);
        if (total > archiveSize) {
            // With 530 countable articles and a size of 500, the 30 with the oldest creation dates
            // go. Deleted and flagged rows are neither counted nor taken, so both queries must
            // keep the same conditions.
            const int32_t wanted = total - archiveSize;
            TDynIntArray ids;
            FQuery->sql().clear();
            FQuery->sql().add("select  FIRST  (?) id");
            FQuery->sql().add("from articles" + TableLockHint);
            FQuery->sql().add("where feed_id=?");
            FQuery->sql().add(" and deleted=0");
            FQuery->sql().add(" and flag+0=0");
            FQuery->sql().add("order by created asc");
            FQuery->setParamInt(0, wanted);
            FQuery->setParamInt(1, feedId);
            FQuery->execute();
            while (!FQuery->eof()) {
                ids.push_back(FQuery->fieldAsInt(0));
                FQuery->next();
            }
            SafeClose(FQuery);
            // Listeners hear of the ids while the rows still exist. An exception from a listener
            // cancels the purge as well.
            if (OnNotArticleIdsBeforeDelete)
                OnNotArticleIdsBeforeDelete(ThreadID(), feedId, ids);
            TArticles::PurgeArticles(FQuery, ids, false, -1);
            FTransaction->commit();
            // Filled only after the commit, so a failed purge leaves NewArticleIds untouched.
            purged = std::move(ids);
        } else {
            FTransaction->commit();
        }
    } catch (...) {
        // All of the batch or nothing of it: a half purge would leave articles without their
        // enclosures and links. The next update tries again.
        RollbackQuietly();
        return 0;
    }
    // A new article purged straight away keeps its place in the list with its id negated: 812
    // becomes -812. The search stops at the first id that is not positive, which is where the
    // zero-filled tail begins.
    for (int32_t i = 0; i < NewArticleCount && i < static_cast<int32_t>(NewArticleIds.size()); ++i) {
        if (NewArticleIds[i] <= 0)
            break;
        for (int32_t id : purged) {
            if (id <= 0)
                break;
            if (id == NewArticleIds[i]) {
                NewArticleIds[i] = -NewArticleIds[i];
                break;
            }
        }
    }
    return static_cast<int32_t>(purged.size());
}

} // namespace kelpo
