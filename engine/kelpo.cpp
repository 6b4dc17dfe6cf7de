#include "kelpo.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "html_entities.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "kelpo_tables.h"
#include "vokSendMail.h"

namespace fs = std::filesystem;

namespace kelpo {

namespace {

constexpr const char *cDefaultDatabaseName = "rssengine.fdb";
constexpr const char *cDatabaseExtension = ".fdb";
// Asked for as the engine always did; Firebird rounds it down and stores 16384.
constexpr int cDatabasePageSize = 16392;
constexpr const char *cCharacterSet = "UTF8";
constexpr int cSqlDialect = 3;
constexpr int cMailConnectTimeoutMs = 60000;

// Characters, not bytes, of a UTF-8 text.
size_t Utf8Length(const std::string &text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

std::string ChangeExtension(const std::string &name, const std::string &extension) {
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

bool PathExists(const std::string &path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool DirectoryExists(const std::string &folder) {
    if (folder.empty())
        return true; // the current folder
    std::error_code ec;
    return fs::is_directory(folder, ec);
}

// Narrows the creation mode of the files made while it lives to owner-only. The mask is the
// process's: it is held only around the one create call.
class OwnerOnlyUmask {
public:
    OwnerOnlyUmask() : old_(::umask(077)) {}
    ~OwnerOnlyUmask() { ::umask(old_); }
    OwnerOnlyUmask(const OwnerOnlyUmask &) = delete;
    OwnerOnlyUmask &operator=(const OwnerOnlyUmask &) = delete;

private:
    mode_t old_;
};

void ConfigureConnection(TDbConnWrapper &connection) {
    connection.setCharacterSet(cCharacterSet);
    connection.setDefaultCharacterSet(cCharacterSet);
    connection.setDialect(cSqlDialect);
}

void CloseQuietly(TDbConnWrapper *connection) {
    if (!connection)
        return;
    try {
        connection->close();
    } catch (...) {
    }
}

bool IsKept(const std::string &keep, char32_t cp) {
    return cp < 0x80 && keep.find(static_cast<char>(cp)) != std::string::npos;
}

// The code point of a reference body ("#233", "#xE9", "amp"); false when it is not one the XML
// rules know.
bool ReferenceCodePoint(std::string_view body, char32_t &cp) {
    if (body.empty())
        return false;
    if (body[0] != '#') {
        static const struct {
            std::string_view name;
            char32_t cp;
        } predefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto &p : predefined)
            if (body == p.name) {
                cp = p.cp;
                return true;
            }
        return false;
    }
    body.remove_prefix(1);
    int base = 10;
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    if (body.empty() || body.size() > 8)
        return false;
    uint32_t value = 0;
    for (char c : body) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    cp = value;
    return true;
}

} // namespace

bool ForceOwnerOnlyDirectories(const std::string &folder) {
    if (DirectoryExists(folder))
        return true;
    fs::path target = fs::path(folder).lexically_normal();
    fs::path current;
    for (const fs::path &part : target) {
        current /= part;
        if (part.empty() || DirectoryExists(current.string()))
            continue;
        if (::mkdir(current.c_str(), cOwnerOnlyFolderMode) != 0 && errno != EEXIST)
            return false;
        // The process's umask may have taken more away; the owner needs all three.
        ::chmod(current.c_str(), cOwnerOnlyFolderMode);
    }
    return DirectoryExists(folder);
}

// ---------------------------------------------------------------------------------------------
// Sessions

Tkelpo::TSession::TSession(TDbConnWrapper *connection, bool pooled) {
    Transaction = NewTransaction(pooled);
    Transaction->setDatabase(connection);
    Query = NewQuery(pooled);
    Query->setTransaction(Transaction);
}

Tkelpo::TSession::~TSession() {
    ReleaseQuery(Query);
    ReleaseTransaction(Transaction);
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

Tkelpo::Tkelpo(TEventDispatcher *dispatcher) {
    Configuration = std::make_unique<TConfiguration>();

    FMainConnection = std::make_unique<TDbConnWrapper>();
    ConfigureConnection(*FMainConnection);
    FReadersConnection = std::make_unique<TDbConnWrapper>();
    ConfigureConnection(*FReadersConnection);
    FWorkersConnection = std::make_unique<TDbConnWrapper>();
    ConfigureConnection(*FWorkersConnection);

    FMainSession = std::make_unique<TSession>(FMainConnection.get(), true);
    FReadersSession = std::make_unique<TSession>(FReadersConnection.get(), false);

    Feeds = std::make_unique<TFeeds>(FMainConnection.get());
    Articles = std::make_unique<TArticles>(FMainConnection.get(), -1);
    Enclosures = std::make_unique<TEnclosures>(FMainConnection.get(), -1);
    FEnclosuresExt = std::make_unique<TEnclosuresExt>(FMainConnection.get());
    FArticleWebPage = std::make_unique<TArticleWebPage>(FMainConnection.get(), -1);
    FolderManagement = std::make_unique<TFolderManagement>(FMainConnection.get());

    FThreadCount = 5;
    FHttpTimeout = cDefaultHttpTimeoutMs;
    FWorkerEnvironment.Configuration = Configuration.get();
    FWorkerEnvironment.Dispatcher = dispatcher;
    FWorkerEnvironment.EngineStop = &FEngineStop;
    // The pool's FThreadCount feed workers and the update timer are made here once the feed worker
    // exists; AddWorkerThread is where each of them joins.

    CreateGlobalDbHelper(); // "DB helper class already exists !" for a second engine
    FOwnsDbHelper = true;

    FilterWorkShop = std::make_unique<TFilterWorkShop>(FMainConnection.get());
    EnablePooling();
}

Tkelpo::~Tkelpo() {
    try {
        StopWorkerThreads(true, nullptr);
    } catch (...) {
    }
    SetUpdateTimerEnabled(false);

    Configuration.reset();
    FilterWorkShop.reset();
    FolderManagement.reset();
    Feeds.reset();
    Articles.reset();
    Enclosures.reset();
    FEnclosuresExt.reset();
    FArticleWebPage.reset();

    if (FOwnsDbHelper) {
        FreeGlobalDbHelper();
        FOwnsDbHelper = false;
    }

    FMainSession.reset();
    FReadersSession.reset();

    CloseQuietly(FMainConnection.get());
    FMainConnection.reset();
    CloseQuietly(FReadersConnection.get());
    FReadersConnection.reset();
    CloseQuietly(FWorkersConnection.get());
    FWorkersConnection.reset();
}

// ---------------------------------------------------------------------------------------------
// Connection and file

bool Tkelpo::connected() const {
    return !FLoading && FMainConnection->connected();
}

void Tkelpo::SetConnected(bool value) {
    if (FLoading)
        return;
    if (value) {
        if (FMainConnection->connected())
            return;
        try {
            FMainConnection->open();
            FReadersConnection->open();
            FWorkersConnection->open();
        } catch (...) {
            // All three or none: a half-open engine would fail later in places far from the cause.
            CloseQuietly(FWorkersConnection.get());
            CloseQuietly(FReadersConnection.get());
            CloseQuietly(FMainConnection.get());
            throw;
        }
    } else {
        if (!FMainConnection->connected())
            return;
        CloseQuietly(FMainConnection.get());
        CloseQuietly(FReadersConnection.get());
        CloseQuietly(FWorkersConnection.get());
    }
}

std::string Tkelpo::dbFilePath() const {
    return FLoading ? std::string() : FMainConnection->fileName();
}

void Tkelpo::SetDbFilePath(const std::string &path) {
    if (!FLoading && !FileExistsWide(path))
        RaiseMsg(msg65185, path);
    FMainConnection->setFileName(path);
    FReadersConnection->setFileName(path);
    FWorkersConnection->setFileName(path);
}

std::string Tkelpo::dbLoginname() const {
    return FLoading ? std::string() : FMainConnection->userName();
}

void Tkelpo::SetDbLoginname(const std::string &name) {
    FReadersConnection->setUserName(name);
    FWorkersConnection->setUserName(name);
    if (!FLoading)
        FMainConnection->setUserName(name);
}

std::string Tkelpo::dbPassword() const {
    return FLoading ? std::string() : FMainConnection->password();
}

void Tkelpo::SetDbPassword(const std::string &password) {
    FReadersConnection->setPassword(password);
    FWorkersConnection->setPassword(password);
    if (!FLoading)
        FMainConnection->setPassword(password);
}

void Tkelpo::GetDefaultDataFolder(std::string &folder) {
    std::error_code ec;
    std::string programFolder = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
    if (programFolder.empty() || programFolder.back() != '/')
        programFolder += '/';
    folder = programFolder + "data/";
}

bool Tkelpo::CreateDatabase(const std::string &fileName, const std::string &user, const std::string &password,
                            std::string &resultPath, std::string &errorText) {
    errorText.clear();
    resultPath.clear();
    bool created = false;
    try {
        const size_t slash = fileName.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
        const std::string name = Trim(slash == std::string::npos ? fileName : fileName.substr(slash + 1));

        std::string path;
        if (Utf8Length(name) > 2) {
            // File names are case-sensitive here: a database the user named "My.fdb" is that file,
            // never a new empty "my.fdb" beside it.
            const std::string asGiven = ChangeExtension(name, cDatabaseExtension);
            if (LowerCase(name) == LowerCase(asGiven) && PathExists(folder + name))
                path = folder + name;
            else if (PathExists(folder + asGiven))
                path = folder + asGiven;
            else
                path = folder + LowerCase(asGiven);
        } else {
            path = folder + cDefaultDatabaseName;
        }

        if (!ForceOwnerOnlyDirectories(folder)) {
            errorText = FormatMsg(msg65147, folder);
            return false;
        }

        // Both attach with the same settings as the engine's connections; the password never
        // reaches a message.
        TDbConnWrapper database;
        ConfigureConnection(database);
        database.setFileName(path);
        database.setUserName(user);
        database.setPassword(password);
        if (!PathExists(path)) {
            database.setPageSize(cDatabasePageSize);
            {
                OwnerOnlyUmask ownerOnly;
                database.create();
            }
            created = true;
            database.close();
            // Firebird asks for group access itself; the feeds a user reads are the user's own.
            ::chmod(path.c_str(), cOwnerOnlyFileMode);
        } else {
            // An existing file must be a database this engine can open now: a file of another kind,
            // or one held by another process, is reported here rather than at the first connect.
            database.open();
            database.close();
        }

        SetDbFilePath(path);
        resultPath = path;
    } catch (const std::exception &e) {
        errorText = e.what();
        resultPath.clear();
    } catch (...) {
        errorText = "Unknown error while opening the database file";
        resultPath.clear();
    }
    return created;
}

bool Tkelpo::CreateTables(std::string &errorText) {
    errorText.clear();
    {
        TkelpoGenerateTables builder(FMainConnection.get());
        builder.CreateMissingTables();
    }
    return ClearBuffer();
}

bool Tkelpo::ClearBuffer() {
    TTranWrapper *tr = FMainSession->Transaction;
    TQueryWrapper *q = FMainSession->Query;
    try {
        if (!tr->inTransaction())
            tr->start();
        SafeClose(q);
        q->sql().clear();
        q->sql().add("delete from buffer");
        q->execute();
        SafeClose(q);
        tr->commit();
        return true;
    } catch (...) {
        SafeClose(q);
        try {
            if (tr->inTransaction())
                tr->rollback();
        } catch (...) {
        }
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Settings handed to the workers

void Tkelpo::SetUserAgent(const std::string &text) {
    if (text == FUserAgent)
        return;
    for (auto &worker : TkelpoAFWorkerThrds)
        worker->SetUserAgent(text);
    FUserAgent = text;
}

void Tkelpo::SetArchiveSize(int32_t count) {
    // The feed worker keeps its own copy (a count of 0 or more); it takes it with the pool.
    ArchiveSize = count;
}

void Tkelpo::SetErrorRetryMinutes(int32_t minutes) {
    if (minutes == FErrorRetryMinutes)
        return;
    // The feed worker keeps its own copy (1 to 9998); it takes it with the pool.
    FErrorRetryMinutes = minutes;
}

void Tkelpo::SetUpdateTimerEnabled(bool on) {
    // The timer that ticks on this switch comes with the pool, whose tick selects the due feeds.
    FUpdateTimerEnabled = on;
    if (!on)
        FUpdateTimerInterval = 1000;
}

// ---------------------------------------------------------------------------------------------
// Workers

void Tkelpo::AddWorkerThread(std::unique_ptr<TkelpoWorkerThread> worker) {
    if (!worker || FStopping)
        return;
    ApplyHandlers(*worker);
    if (!FUserAgent.empty())
        worker->SetUserAgent(FUserAgent);
    worker->SetConnectTimeout(FHttpTimeout);
    worker->Start();
    TkelpoAFWorkerThrds.push_back(std::move(worker));
}

void Tkelpo::StopWorkerThreads(bool final, const TStopProgressEvent &callback) {
    if (FThreadCount < 1 || FStopping)
        return;
    if (final) {
        FStopping = true;
        SetUpdateTimerEnabled(false);
        if (GlobalDbHelper)
            GlobalDbHelper->Aborted = true;
        FEngineStop.set();
    }
    const int32_t count = static_cast<int32_t>(TkelpoAFWorkerThrds.size());
    for (int32_t i = count - 1; i >= 0; --i) {
        try {
            TkelpoAFWorkerThrds[static_cast<size_t>(i)]->RequestStop();
        } catch (...) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // Every wait of a worker ends on its stop, so joining needs no time limit (and no thread is killed).
    for (int32_t i = count - 1; i >= 0; --i) {
        try {
            if (callback)
                callback(count, count - i);
            auto &worker = TkelpoAFWorkerThrds[static_cast<size_t>(i)];
            worker->StopAndTerminate();
            worker->WaitFor();
            worker.reset();
        } catch (...) {
        }
    }
    TkelpoAFWorkerThrds.clear();
    FThreadCount = -1;
}

void Tkelpo::CheckWorkersIdle() const {
    for (const auto &worker : TkelpoAFWorkerThrds)
        if (worker && worker->GetBusy())
            RaiseMsg(msg65186);
}

void Tkelpo::ApplyHandlers(TkelpoWorkerThread &worker) {
    // What the shared base raises. The feed worker takes the others here as well: OnStartWorking,
    // OnStopWorking, OnNoNeedForUpdate, OnArticleWebPageDownLoaded, OnEnclosureDownloaded,
    // OnFeedAutoDiscovery, OnRawDataDownloaded, OnNotArticleIdsBeforeDelete, the OPML and feed-deletion
    // events, and DoFeedProcessed in place of OnFeedProcessed.
    worker.OnHttpAuthenticate = FOnHttpAuthenticate;
    worker.OnDownloading = FOnDownloading;
    worker.OnHttpReqBegin = FOnHttpReqBegin;
    worker.OnHttpReqEnd = FOnHttpReqEnd;
}

void Tkelpo::ApplyHandlersToWorkers() {
    for (auto &worker : TkelpoAFWorkerThrds)
        if (worker)
            ApplyHandlers(*worker);
}

template <typename Handler> void Tkelpo::SetWorkerEvent(Handler &field, Handler handler) {
    CheckWorkersIdle();
    field = std::move(handler);
    ApplyHandlersToWorkers();
}

void Tkelpo::SetOnHttpAuthenticate(TOnHttpAuthenticate handler) {
    SetWorkerEvent(FOnHttpAuthenticate, std::move(handler));
}
void Tkelpo::SetOnDownloading(TOnHttpWorkExt handler) {
    SetWorkerEvent(FOnDownloading, std::move(handler));
}
void Tkelpo::SetOnStartWorking(TWorkStartEvent handler) {
    SetWorkerEvent(FOnStartWorking, std::move(handler));
}
void Tkelpo::SetOnStopWorking(TWorkStartEvent handler) {
    SetWorkerEvent(FOnStopWorking, std::move(handler));
}
void Tkelpo::SetOnNoNeedForUpdate(TNoNeedForUpdate handler) {
    SetWorkerEvent(FOnNoNeedForUpdate, std::move(handler));
}
void Tkelpo::SetOnArticleWebPageDownLoaded(TWebPageDownLoaded handler) {
    SetWorkerEvent(FOnArticleWebPageDownLoaded, std::move(handler));
}
void Tkelpo::SetOnEnclosureDownloaded(TEnclosureDownloaded handler) {
    SetWorkerEvent(FOnEnclosureDownloaded, std::move(handler));
}
void Tkelpo::SetOnFeedAutoDiscovery(TFeedAutoDiscovery handler) {
    SetWorkerEvent(FOnFeedAutoDiscovery, std::move(handler));
}
void Tkelpo::SetOnFeedProcessed(TFeedProcessed handler) {
    SetWorkerEvent(FOnFeedProcessed, std::move(handler));
}
void Tkelpo::SetOnRawDataDownloaded(TOnRawDataFetchCompleted handler) {
    SetWorkerEvent(FOnRawDataDownloaded, std::move(handler));
}
void Tkelpo::SetOnNotArticleIdsBeforeDelete(TOnNotArticleIdsBeforeDelete handler) {
    SetWorkerEvent(FOnNotArticleIdsBeforeDelete, std::move(handler));
}
void Tkelpo::SetOnHttpReqBegin(THttpGetStart handler) {
    SetWorkerEvent(FOnHttpReqBegin, std::move(handler));
}
void Tkelpo::SetOnHttpReqEnd(THttpGetEnd handler) {
    SetWorkerEvent(FOnHttpReqEnd, std::move(handler));
}
void Tkelpo::SetOnFeedsAddToOpml(TOnFeedsAddToOpml handler) {
    SetWorkerEvent(FOnFeedsAddToOpml, std::move(handler));
}
void Tkelpo::SetOnFeedsDeleteFromOpml(TOnFeedsAddToOpml handler) {
    SetWorkerEvent(FOnFeedsDeleteFromOpml, std::move(handler));
}
void Tkelpo::SetOnNeedToRefreshFolders(TOnNeedToRefreshFolders handler) {
    SetWorkerEvent(FOnNeedToRefreshFolders, std::move(handler));
}
void Tkelpo::SetOnDeleteFeed(TOnDeleteFeed handler) {
    SetWorkerEvent(FOnDeleteFeed, std::move(handler));
}

void Tkelpo::DoFeedProcessed(uint32_t threadID, int32_t jobCount, const std::string &url, int32_t feedId,
                             const std::string &feedTitle, int32_t items, TFeedOpType feedOperation,
                             void *userData, int32_t httpRCode, int32_t deletedItems, TErrorCategory errCat,
                             const std::string &errMsg, const TDynIntArray &articleIds) {
    if (FOnFeedProcessed)
        FOnFeedProcessed(threadID, jobCount, url, feedId, feedTitle, items, feedOperation, userData,
                         httpRCode, deletedItems, errCat, errMsg, articleIds);
}

// ---------------------------------------------------------------------------------------------
// Text helpers

void Tkelpo::DecodeEntities(const std::string &text, std::string &result) {
    result = text;
    DecodeHtmlEntities(result);
}

void Tkelpo::ResolveXmlReferences(const std::string &text, const std::string &keep, std::string &result) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t amp = text.find('&', i);
        if (amp == std::string::npos) {
            out.append(text, i, std::string::npos);
            break;
        }
        out.append(text, i, amp - i);
        const size_t semicolon = text.find(';', amp + 1);
        char32_t cp = 0;
        if (semicolon == std::string::npos ||
            !ReferenceCodePoint(std::string_view(text).substr(amp + 1, semicolon - amp - 1), cp)) {
            result = text; // not well-formed XML text: nothing is resolved
            return;
        }
        if (IsKept(keep, cp))
            out.append(text, amp, semicolon - amp + 1);
        else
            AppendUtf8(out, cp);
        i = semicolon + 1;
    }
    result = std::move(out);
}

void Tkelpo::EscapeXml(const std::string &text, std::string &result) {
    result = EscapeXmlText(text);
}

void Tkelpo::StripHtml(const std::string &text, std::string &result) {
    result = StripHtmlTags(text);
}

// ---------------------------------------------------------------------------------------------
// Mail

void Tkelpo::SendMail(const std::string &recipients, const std::string &senderName,
                      const std::string &senderAddress, const std::string &subject, const std::string &body,
                      bool html, const std::string &host, int port, const std::string &user,
                      const std::string &password, const TStrings *attachments, const std::string &charset) {
    TVokSendMail mail(host, port, user, password, "Nyrvo", cMailConnectTimeoutMs);
    const TStrings lines{body};
    if (!mail.SendMailMessage(recipients, senderName, senderAddress, subject, lines, nullptr, attachments,
                              html, charset, true))
        throw Exception(mail.LastError());
}

} // namespace kelpo
