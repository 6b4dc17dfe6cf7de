// Declarations shared by the engine and its hosts: enumerations whose ordinals are stored,
// the id-list type, the engine's event callback types and the right-to-left language test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelpo {

// Days since 30 December 1899, the fraction being the time of day.
using TDateTime = double;

// Ordinals are stored in the database: keep the order.
enum TArticleFlagType : int {
    cFTNoFlag = 0, cFTRed, cFTYellow, cFTGreen, cFTBlue, cFTOrange, cFTPurple, cFTNoChange
};
enum TArticleReadStatus : int { cmarkasUnRead = 0, cmarkAsRead, cRSNoChange };
enum TFeedOpType : int { cunknown = 0, cInsert, cUpdate };
enum TQueueJobTypes : int { CNoJob = 0, CfeedOperation, CgetArticle, CgetEnclosure, CgetRawData };
enum TErrorCategory : int { noErrors = 0, ErrHttpGet, ErrXMLparse, ErrDatabaseOp, ErrGUI, ErrIO, ErrUnknown };

// Feed, article or enclosure ids. For feed and enclosure loads, an empty list or a single
// element of 0 or less means all rows.
using TDynIntArray = std::vector<int32_t>;

// A list of texts (feed addresses, titles ...). All texts are UTF-8.
using TStrings = std::vector<std::string>;

struct THttpRawDataReq;
using PHttpRawDataReq = THttpRawDataReq*;

// Event types. Parameters marked in/out in the interface are references.
using TOnRawDataFetchCompleted = std::function<void(int32_t threadId, const std::string& url,
    const std::string& errorMsg, int32_t errorCode, const std::string& retContentType,
    int64_t retContentSize, PHttpRawDataReq rawDataRec)>;
using TOnDeleteFeed = std::function<bool(int32_t threadId, int32_t feedId, bool deleteEnded)>;
using TOnNeedToRefreshFolders = std::function<void(int32_t threadId, int32_t OPMLId)>;
using TOnFeedsAddToOpml = std::function<void(int32_t threadId, int32_t OPMLId, const std::string& OPMLURL,
    const std::string& OPMLTitle, const TStrings& feeds)>;
using TOPMLExportEvent = std::function<void(int32_t itemsProcessed, int32_t itemsTotal)>;
using TSmrtUpdateTimer = std::function<void(int32_t itemsToCheck)>;
using TNoNeedForUpdate = std::function<void(int32_t feedId, const std::string& feedTitle)>;
using THttpGetStart = std::function<void(uint32_t threadId, int32_t itemId, const std::string& url,
    TQueueJobTypes jobType)>;
using THttpGetEnd = std::function<void(uint32_t threadId, int32_t itemId, const std::string& url,
    TQueueJobTypes jobType, int32_t httpRCode)>;
using TFeedAutoDiscovery = std::function<void(const std::string& httpURL, const TStrings& urls,
    const TStrings& titles)>;
// Raised on the worker's own thread, and the worker waits for the handler: the ids are
// still stored while it runs.
using TOnNotArticleIdsBeforeDelete = std::function<void(uint32_t threadID, int32_t feedId,
    const TDynIntArray& articleIds)>;
using TFeedProcessed = std::function<void(uint32_t threadID, int32_t jobCount, const std::string& url,
    int32_t feedId, const std::string& feedTitle, int32_t items, TFeedOpType feedOperation, void* userData,
    int32_t httpRCode, int32_t deletedItems, TErrorCategory errCat, const std::string& errMsg,
    const TDynIntArray& articleIds)>;
using TWebPageDownLoaded = std::function<void(uint32_t threadID, int32_t articleId, const std::string& url,
    int32_t webPageSize, TErrorCategory errCat, const std::string& errMsg)>;
using TWorkStartEvent = std::function<void(uint32_t threadID, int32_t itemId, const std::string& url,
    int32_t itemsinqueue, TQueueJobTypes jobtype)>;
using TOnHttpWorkExt = std::function<void(uint32_t threadID, int32_t bytesDownloaded, int32_t bytesTotal,
    const std::string& url, int32_t parentItemId, int32_t itemId, TQueueJobTypes jobtype,
    bool& terminateDownload)>;
using TOnHttpAuthenticate = std::function<void(uint32_t threadID, TFeedOpType operation, const std::string& url,
    int32_t itemId, TQueueJobTypes jobtype, std::string& username, std::string& password)>;
using TEnclosureDownloaded = std::function<void(uint32_t threadID, uint32_t encID, const std::string& url,
    int32_t size, const std::string& mediatype, const std::string& localfilename, TErrorCategory errCat,
    const std::string& errMsg)>;

// Right-to-left languages, matched exactly after trimming and upper-casing ("ar-SA" does not count).
inline const std::vector<std::string>& RtlLanguageCodes() {
    static const std::vector<std::string> codes{"FA", "AR", "HE"};
    return codes;
}
bool IsRtlLanguage(const std::string& languageCode);

}  // namespace kelpo
