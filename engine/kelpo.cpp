/*
 * Runs a feed reader engine on one Firebird file through three connections, main, readers and
 * workers, which open and close together. A host sets path and login, creates or checks the file
 * and its tables, then connects; new feeds go to a worker pool whose events return through
 * handlers held here. Many data calls share one session on the main connection, custom variables
 * share a locked one on the readers connection, and others open a session of their own. For OPML
 * import, a subscriber turns events into feeds, folders and filters, commits, then saves the
 * folder tree.
 */
#include "kelpo.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "html_entities.h"
#include "kelpo_ArticleXml.h"
#include "kelpo_DbHelper.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "kelpo_tables.h"
#include "platform/http_client.h"
#include "platform/xml_document.h"
#include "vokSendMail.h"

namespace fs = std::filesystem;

namespace kelpo {

namespace {

// CreateDatabase falls back to this name when the given one has two characters or fewer, so an
// empty name or "ab" becomes rssengine.fdb in the given folder.
constexpr const char *cDefaultDatabaseName = "rssengine.fdb";
constexpr const char *cDatabaseExtension = ".fdb";
// Asked for as the engine always did; Firebird rounds it down and stores 16384.
constexpr int cDatabasePageSize = 16392;
constexpr const char *cCharacterSet = "UTF8";
constexpr int cSqlDialect = 3;
constexpr int cMailConnectTimeoutMs = 60000;

// Characters, not bytes, of a UTF-8 text.
size_t Utf8Length(const std::string &text) {
    // Counts the bytes that begin a character: UTF-8 continuation bytes have the form 10xxxxxx, so
    // masking with 0xC0 gives 0x80 and they are passed over. "é" is the two bytes C3 A9, and only
    // C3 is counted, which gives 1.
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

// Replaces what follows the last dot, or appends when there is no dot: "feeds" becomes "feeds.fdb"
// and "a.b.c" becomes "a.b.fdb". It must be given a bare file name, because a dot in a folder name
// would be taken for the start of the extension.
std::string ChangeExtension(const std::string &name, const std::string &extension) {
    const size_t dot = name.rfind('.');
    return (dot == std::string::npos ? name : name.substr(0, dot)) + extension;
}

// Looks at the directory entry itself and does not follow a symbolic link, so a link whose target
// is gone still counts as existing. CreateDatabase then goes on to open such a path instead of
// creating a new file over the link.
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
    // umask sets the new mask and returns the one before it, which the destructor puts back. The
    // class cannot be copied, since a copy would restore the old mask a second time at some later
    // moment.
    OwnerOnlyUmask() : old_(::umask(077)) {}
    ~OwnerOnlyUmask() { ::umask(old_); }
    OwnerOnlyUmask(const OwnerOnlyUmask &) = delete;
    OwnerOnlyUmask &operator=(const OwnerOnlyUmask &) = delete;

private:
    mode_t old_;
};

constexpr size_t cWorkerStatementCache = 96;
// Statements the main connection keeps prepared while an OPML list is stored.
constexpr size_t cImportStatementCache = 32;

// Sets the options shared by the engine's three connections, by those from NewConnection and by
// the temporary one in CreateDatabase, so a setting added here reaches them all. The callers run
// it before open() or create() and add file name and login themselves.
void ConfigureConnection(TDbConnWrapper &connection) {
    connection.setCharacterSet(cCharacterSet);
    connection.setDefaultCharacterSet(cCharacterSet);
    connection.setDialect(cSqlDialect);
    // 128 MB of 16 KB pages, shared by the connections (Super mode): on a large archive the
    // keyword and feed groupings of a headline list take 10-20 % less time than with the default.
    connection.setPageBuffers(8192);
    // Old record versions go with the attachment that comes across them. The background collector
    // walks the whole cache after each of its rounds, and an unchanged update leaves one old
    // version per feed row for it: that walk cost a fifth of such an update's CPU.
    connection.setCooperativeGarbageCollection(true);
}

// Failures are swallowed because this runs in the engine's destructor, where an escaping exception
// would end the process, and in catch blocks, where a second exception would replace the error
// being reported.
void CloseQuietly(TDbConnWrapper *connection) {
    if (!connection)
        return;
    try {
        connection->close();
    } catch (...) {
    }
}

// The test for ASCII must come before the cast: U+013C cut down to one char would be 0x3C, the "<"
// sign, and would match a keep list that holds "<". Characters beyond ASCII are therefore never
// kept as references.
bool IsKept(const std::string &keep, char32_t cp) {
    return cp < 0x80 && keep.find(static_cast<char>(cp)) != std::string::npos;
}

// The code point of a reference body ("#233", "#xE9", "amp"); false when it is not one the XML
// rules know.
bool ReferenceCodePoint(std::string_view body, char32_t &cp) {
    if (body.empty())
        return false;
    if (body[0] != '#') {
        // Only the five names that XML itself predefines are known, in exact case. An HTML name
        // such as "eacute" gives false, and that makes ResolveXmlReferences hand back its whole
        // input untouched.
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
    // Both "x" and "X" select hexadecimal. The prefix is removed here, so a bare "#" or "#x"
    // arrives at the next check empty and is refused.
    if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
        base = 16;
        body.remove_prefix(1);
    }
    // Eight digits are the most that cannot overflow the 32-bit value: FFFFFFFF just fits in base
    // 16 and 99999999 in base 10. Leading zeros count as digits too, so a reference padded to nine
    // digits is refused even when its number is small.
    if (body.empty() || body.size() > 8)
        return false;
    uint32_t value = 0;
    // Builds the number digit by digit. "#233" goes 2, 23, 233; "#xE9" goes 14, then 14 * 16 + 9 =
    // 233, so both give the same character. One character that is no digit of the base refuses the
    // reference.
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
    // Zero, values beyond the last Unicode code point and the surrogate range D800 to DFFF are not
    // characters. Refusing them here means that AppendUtf8 never has to put its replacement
    // character in their place. The output parameter is written only once the value has passed.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return false;
    cp = value;
    return true;
}

} // namespace

namespace {

// The data folder itself is the owner's only, also when it was made earlier or by hand with a wider
// mode: group and others lose their rights, the owner's stay as they are. The levels above are left,
// and so is a shared folder with the sticky bit (/tmp): it belongs to every user of the machine.
void tightenFolder(const std::string &folder) {
    // A folder with mode 0755 becomes 0700, and one with 0550 becomes 0500: the mask keeps the
    // owner's bits and adds none. An empty name makes stat fail, so the current folder is left as
    // it is. The result of chmod is not reported, since the folder is usable either way.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) == 0 &&
        (st.st_mode & 077) != 0)
        ::chmod(folder.c_str(), st.st_mode & 0700);
}

} // namespace

// Makes the missing levels one after the other from the top and reports whether the whole path is
// a folder at the end. Only an existing target is tightened; existing folders on the way to a new
// target keep their mode. CreateDatabase calls this before it touches any file.
bool ForceOwnerOnlyDirectories(const std::string &folder) {
    if (DirectoryExists(folder)) {
        tightenFolder(folder);
        return true;
    }
    // Normalising first resolves "." and ".." in the text, so "/a/b/../c/" is walked as "/", "a",
    // "c" and no folder "b" is made for nothing. A trailing slash gives an empty last part, which
    // the loop below passes over.
    fs::path target = fs::path(folder).lexically_normal();
    fs::path current;
    for (const fs::path &part : target) {
        current /= part;
        if (part.empty() || DirectoryExists(current.string()))
            continue;
        // EEXIST is accepted because another process may have made the same folder between the
        // check above and this call. Whether the result really is a folder is settled by the last
        // check of the method.
        if (::mkdir(current.c_str(), cOwnerOnlyFolderMode) != 0 && errno != EEXIST)
            return false;
        // The process's umask may have taken more away; the owner needs all three.
        ::chmod(current.c_str(), cOwnerOnlyFolderMode);
    }
    // Checked on the full path as it was given, so the answer is about the folder the caller will
    // use and not about the single steps of the loop.
    return DirectoryExists(folder);
}

// The scheme is completed before the credentials are taken out, so the extraction sees a full
// address. All three arguments are written: the address comes back without its credentials, and
// those go into the two others. An address of another scheme raises an exception, which callers
// such as the OPML import handle themselves.
void SplitFeedAddress(std::string &url, std::string &userName, std::string &password) {
    EnsureHttpScheme(url);
    TkelpoWorkerThreadBase::ExtractUrlCredentials(url, userName, password);
}

void StoreFeedCredentials(TQueryWrapper *query, int32_t feedId, const std::string &userName,
                          const std::string &password) {
    // An address without credentials leaves the row alone, so a user name and password stored
    // earlier are not wiped. One of the two alone is enough to write both columns.
    if (userName.empty() && password.empty())
        return;
    // The query may still hold an open result from the caller, so it is closed before its text
    // changes, and closed again afterwards to hand it back idle. No commit happens here: the
    // update belongs to the transaction of the query and lasts only if the caller commits.
    SafeClose(query);
    query->sql().clear();
    query->sql().add("update feeds set username_=?, password_=? where feed_id=?");
    query->prepare();
    query->setParamString(0, CutToColumn(userName, ColumnSize::FeedUserName));
    query->setParamString(1, EncodeFeedPassword(password));
    query->setParamInt(2, feedId);
    query->execute();
    SafeClose(query);
}

void Tkelpo::AddFeed(const std::string &url, TFolder *folder, TFilter *filter, const std::string &title,
                     int32_t tag) {
    // Refused here, before a job exists: nothing is looked up for an address of another scheme. The
    // credentials stay in the job's address; the worker takes them out before any event or row.
    std::string link = url;
    // A blank address goes to the pool as it is, without a scheme put in front of nothing. Any
    // other address gets its scheme here, on the caller's thread, so a refusal reaches the caller
    // directly as an exception.
    if (!Trim(link).empty())
        EnsureHttpScheme(link);
    FPool->AddFeed(link, folder, filter, title, tag);
}

// ---------------------------------------------------------------------------------------------
// Sessions

Tkelpo::TSession::TSession(TDbConnWrapper *connection, bool pooled) {
    // The transaction must exist and know its connection before the query is tied to it. The flag
    // is handed to both factories alike, so a session has either a pooled pair or a pair of its
    // own.
    Transaction = NewTransaction(pooled);
    Transaction->setDatabase(connection);
    Query = NewQuery(pooled);
    Query->setTransaction(Transaction);
}

Tkelpo::TSession::~TSession() {
    // The query goes first because it works inside the transaction. Nothing is committed here: a
    // caller that wants its work kept commits before the session leaves its scope.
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
    // The workers run the same few statements for every article of every feed.
    FWorkersConnection->setStatementCacheSize(cWorkerStatementCache);
    FMainConnection->setStatementCacheSize(cFetchStatementCache);
    // The notification decision matches the same statement against every batch's new articles.
    FReadersConnection->setStatementCacheSize(cFetchStatementCache);

    // These two sessions live as long as the engine. The main one serves the short calls on feeds
    // and articles; the readers one serves the custom variables, whose methods take a lock because
    // they share its single query. Neither starts a transaction here, and the connections are
    // still closed.
    FMainSession = std::make_unique<TSession>(FMainConnection.get(), true);
    FReadersSession = std::make_unique<TSession>(FReadersConnection.get(), false);

    Feeds = std::make_unique<TFeeds>(FMainConnection.get());
    Articles = std::make_unique<TArticles>(FMainConnection.get(), -1);
    Enclosures = std::make_unique<TEnclosures>(FMainConnection.get(), -1);
    FEnclosuresExt = std::make_unique<TEnclosuresExt>(FMainConnection.get());
    FArticleWebPage = std::make_unique<TArticleWebPage>(FMainConnection.get(), -1);
    FolderManagement = std::make_unique<TFolderManagement>(FMainConnection.get());

    FHttpTimeout = cDefaultHttpTimeoutMs;
    FWorkerEnvironment.Configuration = Configuration.get();
    FWorkerEnvironment.Dispatcher = dispatcher;
    FWorkerEnvironment.EngineStop = &FEngineStop;
    // Asked on a worker's thread: a transaction of its own on the workers connection.
    FWorkerEnvironment.FeedLinkExists = [this](const std::string &link) {
        // FindFeedByLink gets this transaction explicitly, because without one it would use the
        // main session, which belongs to the engine's own calls. It gives -1 for an unknown
        // address, hence the test for a positive id.
        TTranWrapper tr(FWorkersConnection.get());
        tr.start();
        const bool found = FindFeedByLink(link, &tr) > 0;
        tr.commit();
        return found;
    };

    CreateGlobalDbHelper(); // "DB helper class already exists !" for a second engine
    FOwnsDbHelper = true;

    FilterWorkShop = std::make_unique<TFilterWorkShop>(FMainConnection.get());

    // After the helper check: a refused second engine must not stop anything of the first one.
    TkelpoWorkerPoolSetup setup;
    // The pool gets pointers to connections the engine owns, which is why the destructor resets
    // the pool before it closes and frees them.
    setup.Environment = FWorkerEnvironment;
    setup.WorkersConnection = FWorkersConnection.get();
    setup.MainConnection = FMainConnection.get();
    // The settings are read from the engine's fields when the callback runs, so a worker set up
    // later gets the values of that moment. An empty user agent and a negative archive size mean
    // "not set", and the worker then keeps its own value.
    setup.ApplySettings = [this](TkelpoWorkerThread &worker) {
        ApplyHandlers(worker);
        if (!FUserAgent.empty())
            worker.SetUserAgent(FUserAgent);
        if (ArchiveSize >= 0)
            worker.SetArchiveSize(ArchiveSize);
        worker.SetErrorRetryMinutes(FErrorRetryMinutes);
    };
    // Closes and reopens all three connections, not only the one that failed. If the second step
    // throws, SetConnected has already closed whatever it had opened, and the engine stays
    // disconnected.
    setup.Reconnect = [this] {
        SetConnected(false);
        SetConnected(true);
    };
    setup.ConnectTimeoutMs = FHttpTimeout;
    try {
        FPool = std::make_unique<TkelpoWorkerPool>(std::move(setup), 5);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the global helper has to be
        // released here. Otherwise a later attempt to create an engine would be refused because
        // the helper still exists.
        FreeGlobalDbHelper();
        FOwnsDbHelper = false;
        throw;
    }
    // The host's handler is looked up when the timer fires, not copied now, so a host may set or
    // clear it after construction.
    FPool->OnSmrtUpdateTimer = [this](int32_t count) {
        if (OnSmrtUpdateTimer)
            OnSmrtUpdateTimer(count);
    };
    EnablePooling();
}

Tkelpo::~Tkelpo() {
    // Each import's destructor stops it and waits for its thread: no event reaches a host going away.
    for (auto &import : FOPMLImports)
        if (import)
            import->Stop();
    FOPMLImports.clear();
    // Every worker has ended before anything it uses goes, the connections above all.
    try {
        // Does nothing when the host has already asked for the final stop, because
        // StopWorkerThreads returns at once in that case. An exception must not leave a
        // destructor, so it ends here and the teardown goes on.
        StopWorkerThreads(true, nullptr);
    } catch (...) {
    }
    SetUpdateTimerEnabled(false);
    FPool.reset();

    // The objects that were built on the main connection go while that connection still exists.
    // Sessions follow further down, and the connections come last.
    Configuration.reset();
    FilterWorkShop.reset();
    FolderManagement.reset();
    Feeds.reset();
    Articles.reset();
    Enclosures.reset();
    FEnclosuresExt.reset();
    FArticleWebPage.reset();

    // The flag limits the release to an engine that created the helper itself, so the helper is
    // not freed twice.
    if (FOwnsDbHelper) {
        FreeGlobalDbHelper();
        FOwnsDbHelper = false;
    }

    // The sessions give back their queries and transactions, which point at the connections, so
    // they must be gone before the connections are closed below.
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
    // The main connection speaks for all three, since SetConnected opens and closes them as a
    // group. While the engine is loading it reports not connected whatever the connection says.
    return !FLoading && FMainConnection->connected();
}

void Tkelpo::SetConnected(bool value) {
    if (FLoading)
        return;
    if (value) {
        // Only the main connection is asked, so connecting twice is harmless and returns without
        // touching the others. The same test guards the closing branch, where a disconnected
        // engine has nothing to do.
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
        // Each close is shielded on its own, so a failure on one connection does not leave the
        // next ones open.
        CloseQuietly(FMainConnection.get());
        CloseQuietly(FReadersConnection.get());
        CloseQuietly(FWorkersConnection.get());
    }
}

// Gives a closed connection with the engine's present file and login. It is a copy of those
// values: a later change of path or password does not reach it. The caller owns it, opens it and
// has to end its work on it before letting it go.
std::unique_ptr<TDbConnWrapper> Tkelpo::NewConnection() const {
    auto connection = std::make_unique<TDbConnWrapper>();
    ConfigureConnection(*connection);
    connection->setFileName(FMainConnection->fileName());
    connection->setUserName(FMainConnection->userName());
    connection->setPassword(FMainConnection->password());
    return connection;
}

std::string Tkelpo::dbFilePath() const {
    return FLoading ? std::string() : FMainConnection->fileName();
}

void Tkelpo::SetDbFilePath(const std::string &path) {
    // Outside loading the file must exist, and the message is raised before any connection has
    // changed, so a wrong path leaves the old one in force. This is why CreateDatabase calls it
    // only after the new file stands under its final name.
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
    // The readers and workers connections take the name also during loading, the main connection
    // only outside it. The password setter below follows the same rule.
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
    // The link in /proc names the running program's file, so the folder follows the program and
    // not the current directory: "/opt/app/prog" gives "/opt/app/data/". The error code overload
    // keeps a failed read from throwing. The folder is only named here, not created.
    std::string programFolder = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
    if (programFolder.empty() || programFolder.back() != '/')
        programFolder += '/';
    folder = programFolder + "data/";
}

bool Tkelpo::CreateDatabase(const std::string &fileName, const std::string &user, const std::string &password,
                            std::string &resultPath, std::string &errorText) {
    // The return value says whether a new file was made, not whether the call succeeded: opening
    // an existing database gives false with an empty error text and a filled path. Callers tell a
    // failure by the error text.
    errorText.clear();
    resultPath.clear();
    bool created = false;
    try {
        // The split keeps the slash with the folder, so "/data/my.fdb" gives "/data/" and "my.fdb"
        // and the parts can simply be joined again. Without a slash the folder is empty, which
        // stands for the current folder. Only the file name is trimmed.
        const size_t slash = fileName.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
        const std::string name = Trim(slash == std::string::npos ? fileName : fileName.substr(slash + 1));

        std::string path;
        if (Utf8Length(name) > 2) {
            // File names are case-sensitive here: a database the user named "My.fdb" is that file,
            // never a new empty "my.fdb" beside it.
            const std::string asGiven = ChangeExtension(name, cDatabaseExtension);
            // Three tries in order. With "My.FDB" typed, the name as typed wins if that file
            // exists; next comes "My.fdb", the same name with the standard extension; if neither
            // is there the path becomes "my.fdb", which may be new or may exist already. A name
            // with another extension, such as "My.txt", skips the first try.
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
        // What an earlier creation left when it was killed or ran out of disk space.
        const std::string creating = path + cCreatingSuffix;
        // Only the file with the creation suffix is removed, never the database itself. Without
        // this, a leftover would stand in the way of the new file that is about to be created
        // under the same name.
        if (PathExists(creating))
            ::unlink(creating.c_str());
        if (!PathExists(path)) {
            // Made under another name and moved into place only with its schema complete: a kill or a
            // full disk in between leaves no half-made database that would never open again.
            database.setFileName(creating);
            database.setPageSize(cDatabasePageSize);
            try {
                {
                    // The braces end the narrowed mask right after the create call. Other threads
                    // of the process that make files meanwhile would get owner-only files too, so
                    // nothing slow belongs in this block.
                    OwnerOnlyUmask ownerOnly;
                    database.create();
                }
                // Firebird asks for group access itself; the feeds a user reads are the user's own.
                ::chmod(creating.c_str(), cOwnerOnlyFileMode);
                if (CreationStepHook)
                    CreationStepHook(1);
                {
                    // The builder works on this connection, so its scope ends before the close
                    // below.
                    TkelpoGenerateTables builder(&database);
                    builder.CreateMissingTables();
                }
                if (CreationStepHook)
                    CreationStepHook(2);
                database.close();
                // The database must be closed before the move, so that its pages are written and
                // no attachment refers to the old name. Both names lie in the same folder, which
                // keeps the rename within one file system, where it takes effect in one step.
                if (::rename(creating.c_str(), path.c_str()) != 0)
                    throw Exception("Cannot move \"" + creating + "\" into place: " + std::strerror(errno));
            } catch (...) {
                // The order matters: the attachment is closed first, then the unfinished file is
                // removed, and the error travels on to the outer handler, which turns it into the
                // error text.
                CloseQuietly(&database);
                ::unlink(creating.c_str());
                throw;
            }
            created = true;
        } else {
            // An existing file must be a database this engine can open now: a file of another kind,
            // or one held by another process, is reported here rather than at the first connect.
            database.open();
            // Another program's database is not ours to add twenty tables to: one with tables of its
            // own and none of this program's is refused untouched. One without tables is completed.
            bool foreign = false;
            {
                // The table names found are compared with the upper-case form of this program's
                // names. A single match is enough to accept the file, since a database from an
                // earlier schema may lack some of the tables. The lister's scope ends before the
                // connection is closed.
                TkelpoGenerateTables lister(&database);
                const auto &found = lister.ExistingTables();
                const auto &ours = SchemaTableNames();
                foreign =
                    !found.empty() && std::none_of(found.begin(), found.end(), [&](const std::string &t) {
                        return std::any_of(ours.begin(), ours.end(),
                                           [&](const std::string &o) { return UpperCase(o) == t; });
                    });
            }
            database.close();
            if (foreign)
                throw Exception("\"" + path +
                                "\" is the database of another program: it holds tables of its "
                                "own and none of this program's, and is left as it is");
        }

        // The engine's connections learn the path only here, after the file has been created or
        // checked, so a failure before this point leaves their former path in place. The
        // connections are not opened: that is left to the host.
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
    // A statement kept prepared on one attachment holds its tables and indexes: a DROP on another
    // (an upgrade step) would wait for it forever.
    for (TDbConnWrapper *connection :
         {FMainConnection.get(), FReadersConnection.get(), FWorkersConnection.get()})
        connection->clearStatementCache();
    {
        // Builds on the main connection, so the engine has to be connected. A failure of the
        // builder passes to the caller as an exception; the result of the method is that of the
        // buffer clean-up which follows.
        TkelpoGenerateTables builder(FMainConnection.get());
        builder.CreateMissingTables();
    }
    return ClearBuffer();
}

bool Tkelpo::ClearBuffer() {
    TTranWrapper *tr = FMainSession->Transaction;
    TQueryWrapper *q = FMainSession->Query;
    try {
        // A transaction left open on the main session is joined and then committed with this
        // delete. On failure the rollback has its own shield, so the method answers false instead
        // of throwing.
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
    // Workers that already exist are told directly; the field serves the workers that are set up
    // afterwards through ApplySettings. An unchanged text returns early and disturbs nobody.
    for (auto &worker : Workers())
        worker->SetUserAgent(text);
    FUserAgent = text;
}

void Tkelpo::SetArchiveSize(int32_t count) {
    // A negative count leaves the present workers as they are, but it is still stored, and
    // ApplySettings then leaves the archive size of later workers alone as well.
    if (count >= 0)
        for (auto &worker : Workers())
            worker->SetArchiveSize(count);
    ArchiveSize = count;
}

void Tkelpo::SetErrorRetryMinutes(int32_t minutes) {
    if (minutes == FErrorRetryMinutes)
        return;
    // A worker takes 1 to 9998 only and keeps its own value otherwise.
    for (auto &worker : Workers())
        worker->SetErrorRetryMinutes(minutes);
    FErrorRetryMinutes = minutes;
}

// ---------------------------------------------------------------------------------------------
// Workers

void Tkelpo::StopWorkerThreads(bool final, const TStopProgressEvent &callback) {
    // Only the final stop sets this flag, so an ordinary stop can be repeated, while any call
    // after the final one returns without reaching the pool. That also covers the destructor
    // running after a host has stopped the engine itself.
    if (FStopping)
        return;
    if (final) {
        // Before the waits: a worker that looks at the engine's stop raises no further event.
        FStopping = true;
        // The workers' environment and the OPML imports hold a pointer to this same signal, so
        // setting it reaches both.
        FEngineStop.set();
    }
    FPool->StopWorkerThreads(final, callback);
}

void Tkelpo::CheckWorkersIdle() const {
    // Raises a message at the first busy worker. Handlers are plain fields that a worker may be
    // calling at that moment on its own thread, so they may be replaced only while none is at
    // work.
    for (const auto &worker : Workers())
        if (worker && worker->GetBusy())
            RaiseMsg(msg65186);
}

void Tkelpo::ApplyHandlers(TkelpoWorkerThread &worker) {
    // Written also when empty, so that no worker keeps calling a receiver that is gone.
    worker.OnHttpAuthenticate = FOnHttpAuthenticate;
    worker.OnDownloading = FOnDownloading;
    worker.OnHttpReqBegin = FOnHttpReqBegin;
    worker.OnHttpReqEnd = FOnHttpReqEnd;
    worker.OnStartWorking = FOnStartWorking;
    worker.OnStopWorking = FOnStopWorking;
    worker.OnArticleWebPageDownLoaded = FOnArticleWebPageDownLoaded;
    worker.OnEnclosureDownloaded = FOnEnclosureDownloaded;
    worker.OnRawDataDownloaded = FOnRawDataDownloaded;
    worker.OnFeedAutoDiscovery = FOnFeedAutoDiscovery;
    worker.OnNoNeedForUpdate = FOnNoNeedForUpdate;
    worker.OnNotArticleIdsBeforeDelete = FOnNotArticleIdsBeforeDelete;
    // The relay: the handler held when the event arrives is the one called.
    worker.OnFeedProcessed = [this](uint32_t threadID, int32_t jobCount, const std::string &url,
                                    int32_t feedId, const std::string &feedTitle, int32_t items,
                                    TFeedOpType feedOperation, void *userData, int32_t httpRCode,
                                    int32_t deletedItems, TErrorCategory errCat, const std::string &errMsg,
                                    const TDynIntArray &articleIds) {
        DoFeedProcessed(threadID, jobCount, url, feedId, feedTitle, items, feedOperation, userData, httpRCode,
                        deletedItems, errCat, errMsg, articleIds);
    };
}

void Tkelpo::ApplyHandlersToWorkers() {
    // Goes over the workers that exist now. Those set up later receive the same handlers through
    // the pool's ApplySettings callback, so both ways must keep using ApplyHandlers.
    for (auto &worker : Workers())
        if (worker)
            ApplyHandlers(*worker);
}

template <typename Handler> void Tkelpo::SetWorkerEvent(Handler &field, Handler handler) {
    // The check stands first so that a refusal leaves the old handler in the field and in the
    // workers. After it, the whole set is written to the workers again, not just the one that
    // changed.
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
    // The OPML, folder and feed deletion handlers from here on are held by the engine only;
    // ApplyHandlers does not pass them to workers. They still go through SetWorkerEvent, so
    // setting them is refused while a worker is busy, like the others.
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
    // The decoder changes its argument in place, so the text is copied into the result first and
    // the caller's input stays as it was.
    result = text;
    DecodeHtmlEntities(result);
}

void Tkelpo::ResolveXmlReferences(const std::string &text, const std::string &keep, std::string &result) {
    // Works on a separate buffer so that the result is either fully resolved or the unchanged
    // input, never a mixture. With "<" in the keep list, "a &lt; b &amp; c" becomes "a &lt; b &
    // c": the first reference is copied as written, the second one is resolved.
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
        // One bad reference decides for the whole text. "R&D" has no semicolon after the
        // ampersand, and in "a & b;" the body would be " b", so both come back as they were, even
        // if good references stood before the bad one.
        if (semicolon == std::string::npos ||
            !ReferenceCodePoint(std::string_view(text).substr(amp + 1, semicolon - amp - 1), cp)) {
            result = text; // not well-formed XML text: nothing is resolved
            return;
        }
        // A kept reference is copied with its ampersand and semicolon, in the spelling of the
        // input, so "&#60;" stays "&#60;" and is not rewritten as "&lt;".
        if (IsKept(keep, cp))
            out.append(text, amp, semicolon - amp + 1);
        else
            AppendUtf8(out, cp);
        // Continues behind the semicolon and does not look at what was just written, so "&amp;lt;"
        // gives "&lt;" and is not resolved a second time.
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
    // The body is passed as a list with one entry that holds the whole text, line breaks included.
    // The call waits until the message is sent or refused, and a refusal is raised with the
    // mailer's own text.
    const TStrings lines{body};
    if (!mail.SendMailMessage(recipients, senderName, senderAddress, subject, lines, nullptr, attachments,
                              html, charset, true))
        throw Exception(mail.LastError());
}

// ---------------------------------------------------------------------------------------------
// Data operations

namespace {

// A value that setCustomVariable and setCustomVariables take as an order to delete the row. It
// therefore cannot be stored as an ordinary value through them.
constexpr const char *cDeleteVariable = "deletevar";
constexpr const char *cArchiveType = "ARCHIVE";
constexpr const char *cArchiveLink = "archive";

// Meant for catch blocks: a rollback that fails as well must not replace the error that led there.
// A null or idle transaction is accepted and left alone.
void RollbackQuietly(TTranWrapper *tr) {
    try {
        if (tr && tr->inTransaction())
            tr->rollback();
    } catch (...) {
    }
}

void StartIfIdle(TTranWrapper *tr) {
    if (!tr->inTransaction())
        tr->start();
}

// Each string becomes one line of the statement. The query is closed before its text changes, so a
// result from the statement before is lost: what is still needed from it has to be read first.
void SetSql(TQueryWrapper *q, std::initializer_list<std::string> lines) {
    SafeClose(q);
    q->sql().clear();
    for (const auto &line : lines)
        q->sql().add(line);
}

// Gives "3,7,12" for an "in (...)" list. The parts are integers, so the text can go straight into
// a statement. An empty list gives an empty text, which would not form a valid "in ()", so callers
// check for that beforehand.
std::string JoinIds(const TDynIntArray &ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

const char *ErrorText(const std::exception &e) {
    return e.what();
}

// Runs body in the session's transaction, committing at the end; a failure rolls back and is raised
// (wrapped in the message when one is given).
template <typename Body> void InTransaction(TTranWrapper *tr, TQueryWrapper *q, int messageId, Body body) {
    // A transaction that is already running is joined, and it is committed here together with the
    // work of the body. A plain return inside the body leaves only the body: the commit still
    // follows, which several callers use to finish early.
    try {
        StartIfIdle(tr);
        body();
        SafeClose(q);
        tr->commit();
    } catch (const EAbort &) {
        // An abort is no error to explain, so it passes on without being wrapped. The query is
        // closed before the rollback in both handlers, since it has an open result in that
        // transaction.
        SafeClose(q);
        RollbackQuietly(tr);
        throw;
    } catch (const std::exception &e) {
        SafeClose(q);
        RollbackQuietly(tr);
        // With message number 0 the original exception goes on unchanged. Otherwise its text
        // becomes the argument of the given message, and the type the caller sees is that of the
        // message.
        if (messageId)
            RaiseMsg(messageId, ErrorText(e));
        throw;
    }
}

// Recognises the archive by its link, while the SQL of GetArchiveFeed and MoveArticlesToArchive
// goes by the type column. GetArchiveFeed writes both marks when it makes the feed, so they have
// to stay in step.
bool IsArchiveFeed(const TFeedProperty &feed) {
    return LowerCase(feed.Link) == cArchiveLink;
}

} // namespace

namespace {

// Runs the look-up of one custom variable by its key, selecting column.
void findVariable(TQueryWrapper *q, const char *column, const std::string &type, const std::string &name,
                  int32_t itemId, int32_t userId) {
    // The column name is joined into the text and must come from the code; the values are bound. A
    // row without a user id counts as user 0. The query is left on the first match, or at its end
    // when there is none, for the caller to read in the same transaction.
    SetSql(q, {std::string("select ") + column, "from Variables" + TableLockHint, "where itemId=?",
               "  and type_=?", "  and variableName_=?", "  and coalesce(userid,0)=?"});
    q->prepare();
    q->setParamInt(0, itemId);
    q->setParamString(1, type);
    q->setParamString(2, name);
    q->setParamInt(3, userId);
    q->execute();
}

} // namespace

void Tkelpo::setCustomVariable(const std::string &type, const std::string &name, int32_t itemId,
                               const std::string &value, int32_t userId) {
    // The custom variable methods share the single query of the readers session, so they hold this
    // lock for their whole run. The mutex is not recursive: none of them may call another one
    // while holding it.
    std::lock_guard<std::mutex> guard(FCustomVariableLock);
    // Counted before the arguments are checked, so the number also rises for a write that is then
    // refused or rolled back. It tells that a write was tried, not that a value changed.
    ++FCustomVariableWrites;
    if (Trim(type).empty())
        RaiseMsg(msg65162, "variableType");
    if (Trim(name).empty())
        RaiseMsg(msg65162, "variableName");
    TTranWrapper *tr = FReadersSession->Transaction;
    TQueryWrapper *q = FReadersSession->Query;
    InTransaction(tr, q, 0, [&] {
        // Look-up and write share one transaction. The row id decides the branch: 0 means that no
        // row was found, so a delete raises a message and an ordinary value leads to an insert.
        findVariable(q, "id", type, name, itemId, userId);
        const int32_t rowId = q->eof() ? 0 : q->fieldAsInt(0);
        if (value == cDeleteVariable) {
            if (rowId == 0)
                RaiseMsg(msg65163);
            SetSql(q, {Format("delete from Variables where id=%d", rowId)});
            q->execute();
        } else if (rowId != 0) {
            SetSql(q, {"update Variables", "set itemId=?,type_=?,variableName_=?,value_=?",
                       "where id=? and coalesce(userid,0)=?"});
            q->prepare();
            q->setParamInt(0, itemId);
            q->setParamString(1, type);
            q->setParamString(2, name);
            q->setParamString(3, value);
            q->setParamInt(4, rowId);
            q->setParamInt(5, userId);
            q->execute();
        } else {
            SetSql(q,
                   {"insert into Variables(itemId,type_,variableName_,value_,userId)", "values(?,?,?,?,?)"});
            q->prepare();
            q->setParamInt(0, itemId);
            q->setParamString(1, type);
            q->setParamString(2, name);
            q->setParamString(3, value);
            q->setParamInt(4, userId);
            q->execute();
        }
    });
}

void Tkelpo::getCustomVariable(const std::string &type, const std::string &name, int32_t itemId,
                               const std::string &defaultValue, int32_t userId, std::string &value) {
    std::lock_guard<std::mutex> guard(FCustomVariableLock);
    TTranWrapper *tr = FReadersSession->Transaction;
    TQueryWrapper *q = FReadersSession->Query;
    // A missing row gives the default. The output is assigned inside the transaction, so a failing
    // query leaves the caller's former text in place and raises the error.
    InTransaction(tr, q, 0, [&] {
        findVariable(q, "value_", type, name, itemId, userId);
        value = q->eof() ? defaultValue : q->fieldAsString(0);
    });
}

void Tkelpo::getCustomVariables(const std::string &type, const std::string &name, int32_t userId,
                                std::unordered_map<int32_t, std::string> &values) {
    std::lock_guard<std::mutex> guard(FCustomVariableLock);
    values.clear();
    TTranWrapper *tr = FReadersSession->Transaction;
    TQueryWrapper *q = FReadersSession->Query;
    InTransaction(tr, q, 0, [&] {
        // Read in order of row id because emplace keeps the first value for an item and ignores
        // later ones. Should an item have two rows, the one with the lower id counts, as in
        // setCustomVariables.
        SetSql(q, {"select itemId,value_", "from Variables" + TableLockHint, "where type_=?",
                   "  and variableName_=?", "  and coalesce(userid,0)=?", "order by id"});
        q->prepare();
        q->setParamString(0, type);
        q->setParamString(1, name);
        q->setParamInt(2, userId);
        q->execute();
        while (!q->eof()) {
            values.emplace(q->fieldAsInt(0), q->fieldAsString(1));
            q->next();
        }
    });
}

void Tkelpo::setCustomVariables(const std::vector<TCustomVariableWrite> &writes, int32_t userId) {
    std::lock_guard<std::mutex> guard(FCustomVariableLock);
    ++FCustomVariableWrites;
    // The whole list is checked before a transaction starts, so a blank type or name anywhere in
    // it means that nothing has been written. An empty list ends below without touching the
    // database.
    for (const TCustomVariableWrite &w : writes) {
        if (Trim(w.Type).empty())
            RaiseMsg(msg65162, "variableType");
        if (Trim(w.Name).empty())
            RaiseMsg(msg65162, "variableName");
    }
    if (writes.empty())
        return;
    TTranWrapper *tr = FReadersSession->Transaction;
    TQueryWrapper *q = FReadersSession->Query;
    InTransaction(tr, q, 0, [&] {
        // The rows of each variable are read once; then one prepared statement per kind of write.
        std::map<std::pair<std::string, std::string>, std::unordered_map<int32_t, int32_t>> rowIds;
        for (const TCustomVariableWrite &w : writes) {
            // The map goes from type and name to item id to row id. A pair that was seen before is
            // passed over, so a thousand writes to one variable cost a single query here, and the
            // lower row id wins when an item has two rows.
            auto [it, added] = rowIds.try_emplace({w.Type, w.Name});
            if (!added)
                continue;
            SetSql(q, {"select id,itemId", "from Variables" + TableLockHint, "where type_=?",
                       "  and variableName_=?", "  and coalesce(userid,0)=?", "order by id"});
            q->prepare();
            q->setParamString(0, w.Type);
            q->setParamString(1, w.Name);
            q->setParamInt(2, userId);
            q->execute();
            while (!q->eof()) {
                it->second.emplace(q->fieldAsInt(1), q->fieldAsInt(0));
                q->next();
            }
            q->close();
        }
        // Three queries of their own keep their statements while the writes alternate between
        // them. With the shared query, every change from one kind of write to another would set a
        // new text. They end before the surrounding commit.
        TQueryWrapper update(tr), insert(tr), remove(tr);
        update.sql().setText("update Variables set value_=? where id=?");
        insert.sql().setText(
            "insert into Variables(itemId,type_,variableName_,value_,userId) values(?,?,?,?,?) returning id");
        remove.sql().setText("delete from Variables where id=?");
        for (const TCustomVariableWrite &w : writes) {
            auto &rows = rowIds[{w.Type, w.Name}];
            auto row = rows.find(w.ItemId);
            // Unlike setCustomVariable, deleting a variable that has no row is passed over without
            // a message, so one absent item does not undo the rest of the batch.
            if (w.Value == cDeleteVariable) {
                if (row == rows.end())
                    continue;
                remove.setParamInt(0, row->second);
                remove.execute();
                // The map has to follow the table. If the same call deletes item 7 and then writes
                // it again, the second write must not find the old row id: it goes to the insert
                // branch and makes a new row.
                rows.erase(row);
            } else if (row != rows.end()) {
                update.setParamString(0, w.Value);
                update.setParamInt(1, row->second);
                update.execute();
            } else {
                insert.setParamInt(0, w.ItemId);
                insert.setParamString(1, w.Type);
                insert.setParamString(2, w.Name);
                insert.setParamString(3, w.Value);
                insert.setParamInt(4, userId);
                insert.execute();
                // A second write of the same item in this call updates the row just made.
                rows.emplace(w.ItemId, insert.fieldAsInt(0));
            }
        }
    });
}

int32_t Tkelpo::setCustomVariableForAll(const std::string &type, const std::string &name,
                                        const std::string &value, int32_t userId) {
    std::lock_guard<std::mutex> guard(FCustomVariableLock);
    ++FCustomVariableWrites;
    if (Trim(type).empty())
        RaiseMsg(msg65162, "variableType");
    if (Trim(name).empty())
        RaiseMsg(msg65162, "variableName");
    TTranWrapper *tr = FReadersSession->Transaction;
    TQueryWrapper *q = FReadersSession->Query;
    int32_t changed = 0;
    InTransaction(tr, q, 0, [&] {
        // Changes rows that exist and adds none. The last condition leaves out rows that hold the
        // value already, so the count returned is the number of rows that really changed; the
        // value is bound twice for that reason.
        SetSql(q, {"update Variables set value_=?", "where type_=?", "  and variableName_=?",
                   "  and coalesce(userid,0)=?", "  and value_<>?"});
        q->prepare();
        q->setParamString(0, value);
        q->setParamString(1, type);
        q->setParamString(2, name);
        q->setParamInt(3, userId);
        q->setParamString(4, value);
        q->execute();
        changed = static_cast<int32_t>(q->rowsAffected());
    });
    return changed;
}

bool Tkelpo::DeleteFeed(int32_t feedId, bool markOnly) {
    TTranWrapper *tr = FMainSession->Transaction;
    TQueryWrapper *q = FMainSession->Query;
    // The work is done on the main session in one transaction, so a failure in the middle leaves
    // the feed as it was. The error is raised with the message for feed deletion around it.
    InTransaction(tr, q, msg65167, [&] { TFeeds::DeleteFeed(q, feedId, markOnly); });
    return true;
}

void Tkelpo::DeleteArticles(const TDynIntArray &articleIds) {
    TTranWrapper *tr = FMainSession->Transaction;
    TQueryWrapper *q = FMainSession->Query;
    InTransaction(tr, q, msg65136, [&] { TArticles::PurgeArticles(q, articleIds, false, -1); });
}

void Tkelpo::DeleteArticle(int32_t articleId) {
    DeleteArticles(TDynIntArray{articleId});
}

bool Tkelpo::DeleteEnclosure(int32_t enclosureId, bool deleteFile) {
    if (enclosureId <= 0)
        return false;
    TTranWrapper *tr = FMainSession->Transaction;
    TQueryWrapper *q = FMainSession->Query;
    std::string fileLocation;
    // The file location is copied out before the row is deleted or its column is emptied. An
    // unknown enclosure ends the body early, leaves the location empty, and the method still
    // returns true.
    InTransaction(tr, q, msg65137, [&] {
        SetSql(q, {"select enclosures.article_id,articles.deleted,enclosures.filelocation",
                   "from enclosures,articles", Format("where enclosures.enclosure_id=%d", enclosureId),
                   " and articles.id=enclosures.article_id"});
        q->execute();
        if (q->eof())
            return;
        const int32_t articleId = q->fieldAsInt(0);
        const int32_t deleted = q->fieldAsInt(1);
        fileLocation = q->fieldAsString(2);
        SafeClose(q);
        // The article is itself marked with 2, so the enclosure row is removed outright. The mark
        // is then set back to 0, before PurgeArticles is called for that article in the same
        // transaction. For other articles the row stays and only its status, times, location and
        // long description are reset.
        if (deleted == 2) {
            SetSql(q, {Format("delete from enclosures where enclosure_id=%d", enclosureId)});
            q->execute();
            SetSql(q, {"update articles", "set deleted=0",
                       Format("where id=%d and coalesce(deleted,0)=2", articleId)});
            q->execute();
            SafeClose(q);
            TArticles::PurgeArticles(q, TDynIntArray{articleId}, true, -1);
        } else {
            const TDateTime now = CurrentUtcTime();
            SetSql(q,
                   {"update enclosures",
                    "set    "
                    "download_Status=?,filelocation='',downloadStart=?,downloadEnd=?,valid=1,encLongDescr=''",
                    "where enclosure_id=?"});
            q->prepare();
            q->setParamInt(0, 4);
            q->setParamDateTime(1, now);
            q->setParamDateTime(2, now);
            q->setParamInt(3, enclosureId);
            q->execute();
        }
    });
    // The file goes only after the commit. Were it removed inside the transaction, a rollback
    // would leave a row that points to a file which no longer exists.
    if (deleteFile && !Trim(fileLocation).empty())
        DeleteFileWide(fileLocation);
    return true;
}

void Tkelpo::ResetEnclosureDownloads(const TDynIntArray *enclosureIds) {
    try {
        TSession session(FWorkersConnection.get(), true);
        TTranWrapper *tr = session.Transaction;
        TQueryWrapper *q = session.Query;
        try {
            tr->start();
            // A null pointer and an empty list both mean that no ids are given. In that case rows
            // whose last answer was 404 are left out; with ids, those are reset too, because the
            // caller asked for them by name.
            const bool byIds = enclosureIds && !enclosureIds->empty();
            SetSql(q,
                   {"select filelocation,enclosure_id", "from enclosures", "where download_status in (?,?)",
                    byIds ? " and enclosure_id in (" + JoinIds(*enclosureIds) + ")"
                          : std::string(" and (coalesce(lasthttpcode,0)!=404)")});
            q->prepare();
            q->setParamInt(0, 1);
            q->setParamInt(1, 3);
            q->execute();
            // The rows are collected first because the loop below reuses the same query for its
            // updates, which closes the result being read.
            std::vector<std::pair<std::string, int32_t>> rows;
            while (!q->eof()) {
                rows.emplace_back(q->fieldAsString(0), q->fieldAsInt(1));
                q->next();
            }
            for (const auto &[file, id] : rows) {
                const TDateTime now = CurrentUtcTime();
                SetSql(q, {"update enclosures",
                           "set download_status=?, "
                           "filelocation='',valid=1,downloadStart=?,downloadEnd=?,lasthttpcode=0",
                           "where enclosure_id=?"});
                q->prepare();
                q->setParamInt(0, 0);
                q->setParamDateTime(1, now);
                q->setParamDateTime(2, now);
                q->setParamInt(3, id);
                q->execute();
                // Only a file with the extension .tmp, in any letter case, is deleted; a file of
                // another extension stays on disk although the row no longer names it.
                if (UpperCase(fs::path(file).extension().string()) == ".TMP")
                    DeleteFileWide(file);
            }
            SafeClose(q);
            tr->commit();
        } catch (...) {
            SafeClose(q);
            RollbackQuietly(tr);
        }
    } catch (...) {
    }
}

int32_t Tkelpo::FindFeedByLink(const std::string &url, TTranWrapper *transaction) {
    std::string link = url;
    EnsureHttpScheme(link);
    // One look-up for both cases. The result is -1 when no feed has the address, and letter case
    // does not matter. With a caller's transaction the search sees that transaction's uncommitted
    // rows and commits nothing, which the OPML import relies on.
    auto find = [&](TQueryWrapper *q) {
        SetSql(q, {"select feed_id from Feeds where upper(link)=upper(?)"});
        q->prepare();
        q->setParamString(0, link);
        q->execute();
        const int32_t id = q->eof() ? -1 : q->fieldAsInt(0);
        SafeClose(q);
        return id;
    };
    if (transaction) {
        TQueryWrapper q(transaction);
        return find(&q);
    }
    // Without a transaction the shared main session is used and committed at the end, so code on a
    // worker's thread has to pass a transaction of its own.
    int32_t id = -1;
    InTransaction(FMainSession->Transaction, FMainSession->Query, 0, [&] { id = find(FMainSession->Query); });
    return id;
}

bool Tkelpo::FeedExists(int32_t feedId) {
    bool exists = false;
    TQueryWrapper *q = FMainSession->Query;
    InTransaction(FMainSession->Transaction, q, 0, [&] {
        SetSql(q, {"select feed_id from Feeds where feed_id=?"});
        q->prepare();
        q->setParamInt(0, feedId);
        q->execute();
        exists = !q->eof() && q->fieldAsInt(0) == feedId;
    });
    return exists;
}

void Tkelpo::GetFeedLink(int32_t feedId, std::string &link) {
    // A session of its own on the readers connection, so the call does not disturb a result or
    // transaction of the main session. An unknown feed gives an empty text, while a failing query
    // raises its error. GetFeedTitle works the same way.
    TSession session(FReadersConnection.get(), true);
    TQueryWrapper *q = session.Query;
    link.clear();
    InTransaction(session.Transaction, q, 0, [&] {
        SetSql(q, {"select link from Feeds where feed_id=?"});
        q->prepare();
        q->setParamInt(0, feedId);
        q->execute();
        if (!q->eof())
            link = Trim(q->fieldAsString(0));
    });
}

void Tkelpo::GetFeedTitle(int32_t feedId, std::string &title) {
    TSession session(FReadersConnection.get(), true);
    TQueryWrapper *q = session.Query;
    title.clear();
    InTransaction(session.Transaction, q, 0, [&] {
        SetSql(q, {"select title from Feeds where feed_id=?"});
        q->prepare();
        q->setParamInt(0, feedId);
        q->execute();
        if (!q->eof())
            title = Trim(q->fieldAsString(0));
    });
}

int32_t Tkelpo::GetMaxArticleId() {
    TSession session(FReadersConnection.get(), true);
    TQueryWrapper *q = session.Query;
    int32_t id = 0;
    InTransaction(session.Transaction, q, 0, [&] {
        SetSql(q, {"select max(id) as maxid from articles"});
        q->execute();
        if (!q->eof())
            id = q->fieldAsInt(0);
    });
    return id;
}

bool Tkelpo::SetReadStatus(int32_t articleId, TArticleReadStatus status) {
    // "No change" is an order to do nothing, not a value for the column, so it is turned away
    // before the database is asked. Otherwise the result tells whether a row with that id was
    // found.
    if (status == cRSNoChange)
        return false;
    TQueryWrapper *q = FMainSession->Query;
    int64_t changed = 0;
    InTransaction(FMainSession->Transaction, q, 0, [&] {
        SetSql(q, {"update articles", "set readstatus=?", "where id=?"});
        q->prepare();
        q->setParamInt(0, static_cast<int32_t>(status));
        q->setParamInt(1, articleId);
        q->execute();
        changed = q->rowsAffected();
    });
    return changed > 0;
}

bool Tkelpo::GetReadStatus(int32_t articleId, TArticleReadStatus &status) {
    // Set first so that an unknown article can be told apart: the method then returns true with
    // "no change" as the status. A stored value other than "read" counts as unread, and false
    // means that the query itself failed.
    status = cRSNoChange;
    try {
        TQueryWrapper *q = FMainSession->Query;
        InTransaction(FMainSession->Transaction, q, 0, [&] {
            SetSql(q, {"select readstatus from articles where id=?"});
            q->prepare();
            q->setParamInt(0, articleId);
            q->execute();
            if (!q->eof())
                status = q->fieldAsInt(0) == cmarkAsRead ? cmarkAsRead : cmarkasUnRead;
        });
        return true;
    } catch (...) {
        return false;
    }
}

void Tkelpo::GetDeletedFeedIds(TDynIntArray &ids) {
    ids.clear();
    TSession session(FWorkersConnection.get(), true);
    TQueryWrapper *q = session.Query;
    InTransaction(session.Transaction, q, 0, [&] {
        SetSql(q, {"select count(feed_id) as bfrsize", "from feeds", "where  link like 'DELMARKED:%'"});
        q->execute();
        // The count serves as an upper limit for the list below and ends the work early when it is
        // zero. The early return leaves only the lambda, so the transaction is still committed.
        const int32_t count = q->eof() ? 0 : q->fieldAsInt(0);
        if (count <= 0)
            return;
        SetSql(q, {"select feed_id", "from feeds", "where link like 'DELMARKED:%'"});
        q->execute();
        while (!q->eof() && static_cast<int32_t>(ids.size()) < count) {
            ids.push_back(q->fieldAsInt(0));
            q->next();
        }
    });
}

int32_t Tkelpo::InsertFeedRecord(const std::string &title, const std::string &url) {
    std::string link = Trim(url);
    if (link.empty())
        return 0;
    // Stands outside the try block, so an address of another scheme reaches the caller as an
    // exception. A blank address and a failing insert both give 0 instead.
    EnsureHttpScheme(link);
    int32_t id = 0;
    try {
        TQueryWrapper *q = FMainSession->Query;
        InTransaction(FMainSession->Transaction, q, 0,
                      [&] { id = GlobalDbHelper->InsertFeed(q, "NaN", "", title, link, 0); });
    } catch (...) {
        return 0;
    }
    return id;
}

std::unique_ptr<TArticleKeyWords> Tkelpo::GetKeywords(uint8_t mode) {
    if (!FMainConnection->connected())
        RaiseMsg(msg65152);
    // The caller owns the list, but it was built on the main connection, so it has to be gone
    // before the engine is. Connecting is required first, and a message says so otherwise.
    auto keywords = std::make_unique<TArticleKeyWords>(FMainConnection.get(), -1);
    keywords->LoadAll(mode);
    return keywords;
}

TStrings Tkelpo::GetEnclosureMediaTypes() {
    TStrings types;
    TQueryWrapper *q = FMainSession->Query;
    InTransaction(FMainSession->Transaction, q, 0, [&] {
        // Rows without a type and rows with an empty one are merged into a single empty entry,
        // which the sort puts first.
        SetSql(q, {"select distinct coalesce(type_,'')", "from enclosures", "order by   coalesce(type_,'')"});
        q->execute();
        while (!q->eof()) {
            types.push_back(q->fieldAsString(0));
            q->next();
        }
    });
    return types;
}

int32_t Tkelpo::GetArchiveFeed(const std::string &title, bool &created, bool lookUp) {
    created = false;
    std::string name = Trim(title);
    if (name.empty())
        name = cArchiveLink;
    TSession session(FReadersConnection.get(), true);
    TQueryWrapper *q = session.Query;
    int32_t id = 0;
    InTransaction(session.Transaction, q, 0, [&] {
        // Without the look-up a new archive feed is inserted even if one exists already, so a
        // caller passes false only when it knows there is none. The look-up and the insert share a
        // transaction.
        if (lookUp) {
            SetSql(q, {"select feed_id from feeds " + TableLockHint + "where type_='" + cArchiveType + "'"});
            q->execute();
            if (!q->eof())
                id = q->fieldAsInt(0);
            SafeClose(q);
        }
        if (id <= 0) {
            id = GlobalDbHelper->InsertFeed(q, cArchiveType, "", name, cArchiveLink, 0);
            created = true;
        }
    });
    return id;
}

int32_t Tkelpo::MoveArticlesToArchive(int32_t archiveId, const TDynIntArray &articleIds, bool lookUp) {
    if (articleIds.empty())
        return 0;
    const std::string ids = JoinIds(articleIds);
    TSession session(FReadersConnection.get(), true);
    TQueryWrapper *q = session.Query;
    InTransaction(session.Transaction, q, 0, [&] {
        const std::string find =
            "select feed_id from feeds " + TableLockHint + "where type_='" + cArchiveType;
        // The text in "find" ends without its closing quote, and each branch supplies it: one
        // gives type_='ARCHIVE' and the other, for id 12, type_='ARCHIVE' and feed_id=12. Either
        // way the target must be an archive feed, so articles cannot be moved into an ordinary
        // one.
        SetSql(q, {lookUp ? find + "'" : find + Format("' and feed_id=%d", archiveId)});
        q->execute();
        const int32_t found = q->eof() ? 0 : q->fieldAsInt(0);
        SafeClose(q);
        if (found <= 0)
            RaiseMsg(msg65213);
        // With the look-up, the id passed in is replaced by the one found. The update further down
        // must use this value.
        archiveId = found;
        // The tombstone's time is bound, in UTC like every stored time (current_timestamp is the
        // server's local time).
        SetSql(q,
               {"insert into articles(guid,articlemd5,lasttimeupdated,modified,deleted,feed_id,syncmodified)",
                "select guid,articlemd5,lasttimeupdated,modified,1,feed_id,cast(? as timestamp)",
                "from articles " + TableLockHint, "where id in (" + ids + ")", " and deleted=0",
                // Only for the articles that move: one in an archive already keeps no tombstone there.
                "  and exists(select * from feeds f1 " + TableLockHint +
                    " where f1.feed_id=articles.feed_id and type_<>'" + cArchiveType + "')"});
        // The insert has to run before the update. For article "x" of feed 5 it leaves a row with
        // guid "x" and deleted=1 in feed 5; the update then turns the article itself into "#x" in
        // the archive. The other way round, the copy would carry the changed guid and the
        // archive's id.
        q->prepare();
        q->setParamDateTime(0, CurrentUtcTime());
        q->execute();
        // The "#" keeps guid and checksum apart from those of the row left behind. The title gains
        // the old feed's name, so "Launch" from the feed "News" becomes "Launch (News)", taken
        // before the article changes feed.
        SetSql(q, {"update articles", "set guid='#'||guid,articleMD5='#'||articleMD5,",
                   "title=title||' ('||(select f.title from feeds f " + TableLockHint +
                       " where f.feed_id=articles.feed_id)" + "||" + "')',",
                   Format("feed_id=%d", archiveId), "where id in (" + ids + ")", "  and deleted=0",
                   "  and exists(select * from feeds f1 " + TableLockHint +
                       " where f1.feed_id=articles.feed_id and type_<>'" + cArchiveType + "')"});
        q->execute();
    });
    // This is the number of ids given. Ids that were skipped, because the article is deleted or in
    // an archive already, are counted as well.
    return static_cast<int32_t>(articleIds.size());
}

void Tkelpo::GetArticlesByFilter(std::shared_ptr<TArticlesByFilter> &list, TFilter *filter,
                                 bool withFeedColumns, TArticleColumnMask columnMask, uint8_t groupingMode,
                                 TArticleGroupEvent groupEvent, TDateTime since, int rowCount, int rowsToSkip,
                                 const std::string &order, uint8_t collectionFlag) {
    (void)rowsToSkip;
    (void)collectionFlag;
    // The caller's list is emptied at once and filled only after the fetch has succeeded, so after
    // an exception it is null and not a half-read list.
    list.reset();
    // The fetch works on a private copy, so the caller's filter tree is not touched by it. The
    // copy is freed on both ways out, and an error while freeing it hides neither the result nor
    // the original exception.
    TFilter *copy = CopyFilter(filter, nullptr, false);
    try {
        auto result = TArticlesByFilter::Create(FMainConnection.get());
        if (FClock)
            result->Clock = FClock;
        result->FetchByFilter(copy, withFeedColumns, since, columnMask, groupingMode, std::move(groupEvent),
                              ParseFilterOrder(order), rowCount, 0, 0);
        list = std::move(result);
    } catch (...) {
        try {
            FreeFilter(copy);
        } catch (...) {
        }
        throw;
    }
    try {
        FreeFilter(copy);
    } catch (...) {
    }
}

void Tkelpo::GetRelatedArticles(int32_t articleId, std::unique_ptr<TArticlesExt> &list,
                                const std::string &order, int rowCount, int rowsToSkip) {
    (void)rowCount;
    (void)rowsToSkip;
    // Filled aside and handed over at the end, so an exception from the load leaves the caller
    // with an empty pointer. The list is tied to the readers connection and must not outlive the
    // engine.
    list.reset();
    auto result = std::make_unique<TArticlesExt>(FReadersConnection.get());
    result->LoadRelated(articleId, order);
    list = std::move(result);
}

TDbConnWrapper *Tkelpo::BindMainTransaction(TTranWrapper *transaction) {
    // Starts the caller's transaction on the main connection; ending it stays with the caller.
    // Without a transaction this only gives out the connection, which remains the engine's
    // property.
    if (transaction) {
        transaction->setDatabase(FMainConnection.get());
        transaction->start();
    }
    return FMainConnection.get();
}

// ---------------------------------------------------------------------------------------------
// Filter and folder facade

TFilter *Tkelpo::NewFilter() {
    return new TFilter(FilterWorkShop.get(), true, true);
}

TFilter *Tkelpo::CopyFilter(TFilter *source, TFilter *target, bool keepIds) {
    return FilterWorkShop->CopyFilter(source, target, keepIds);
}

void Tkelpo::DeleteFilter(TFilter *filter, bool keepTopNode) {
    FilterWorkShop->DeleteFilter(filter, keepTopNode, nullptr);
}

TFilter *Tkelpo::LoadFilters() {
    return FilterWorkShop ? FilterWorkShop->LoadAllFilters() : nullptr;
}

TFilter *Tkelpo::GetFolderFilter(TFolder *folder) {
    return FolderManagement ? FolderManagement->CollectFilters(folder) : nullptr;
}

void Tkelpo::SaveFilter(TFilter *filter) {
    FilterWorkShop->SaveFilter(filter, nullptr);
}

int32_t Tkelpo::CountFilterArticles(TFilter *filter) {
    // A count is worth less than an exception in the caller's face: a failing query gives 0, which
    // cannot be told from a filter without articles. CountUnreadArticles behaves the same way.
    try {
        return TFilterWorkShop::CountFilterArticles(FReadersConnection.get(), filter);
    } catch (...) {
        return 0;
    }
}

int32_t Tkelpo::CountUnreadArticles(TFilter *filter, TDateTime since) {
    try {
        return TFilterWorkShop::CountUnreadArticles(FReadersConnection.get(), filter, since, 0);
    } catch (...) {
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// OPML import and network

void Tkelpo::ReapOPMLImports() {
    // Erasing an entry destroys the import object, so finished ones are held until the next start
    // or count. Nothing else removes them before the engine's destructor.
    std::erase_if(FOPMLImports, [](const std::unique_ptr<TkelpoImportOMPL> &import) {
        return !import || import->Finished();
    });
}

int Tkelpo::OPMLImportsRunning() {
    ReapOPMLImports();
    return static_cast<int>(FOPMLImports.size());
}

void Tkelpo::StartOPMLImport(const std::string &fileNameOrUrl) {
    ReapOPMLImports();
    TOPMLImportSettings settings;
    settings.dispatcher = FWorkerEnvironment.Dispatcher;
    // The engine's stop signal is handed over as a pointer, so a final stop of the engine reaches
    // a running import too.
    settings.engineStop = &FEngineStop;
    if (!FUserAgent.empty())
        settings.userAgent = FUserAgent;
    if (Configuration)
        settings.proxy = TOPMLProxySettings::FromConfiguration(*Configuration);
    settings.connectTimeoutMs = FHttpTimeout;
    settings.readTimeoutMs = FHttpTimeout;
    settings.caFile = FWorkerEnvironment.CaFile;
    auto import = std::make_unique<TkelpoImportOMPL>(fileNameOrUrl, std::move(settings));
    import->OnOPMLImportStarted = OnOPMLImportStarted;
    import->OnOPMLNodeProcessingStart = OnOPMLNodeProcessingStart;
    import->OnOPMLReadNode = OnOPMLReadNode;
    import->OnOPMLGroupStart = OnOPMLGroupStart;
    import->OnOPMLGroupEnd = OnOPMLGroupEnd;
    import->OnOPMLImportEnded = OnOPMLImportEnded;
    import->OPMLImportError = OPMLImportError;
    import->OnOPMLHttpWork = OnOPMLHttpWork;
    import->Start();
    // The engine owns the import from here on: it stays in the list until ReapOPMLImports finds it
    // finished or the destructor stops it.
    FOPMLImports.push_back(std::move(import));
}

void Tkelpo::HttpGetText(const std::string &url, std::string &text) {
    text.clear();
    try {
        platform::http::Client client;
        platform::http::Request request;
        // Only the first address gets its scheme completed. The call blocks until the answer is
        // there, and an empty text stands for failure of any kind, since no error is passed on.
        request.url = url;
        EnsureHttpScheme(request.url);
        request.userAgent = FUserAgent;
        request.connectTimeoutMs = FHttpTimeout;
        request.readTimeoutMs = FHttpTimeout;
        request.caFile = FWorkerEnvironment.CaFile;
        if (Configuration && Configuration->ProxyEnabled()) {
            request.proxy.host = Configuration->ProxyServer();
            request.proxy.port = Configuration->ProxyPort();
            request.proxy.userName = Configuration->ProxyUserName();
            request.proxy.password = Configuration->ProxyPassword();
        }
        // The limit counts redirects, not requests, so up to cMaxRedirects + 1 requests are sent.
        // If the last of them redirects again, the loop ends and the text stays empty.
        for (int redirects = 0; redirects <= cMaxRedirects; ++redirects) {
            platform::http::Response response = client.perform(request);
            // A server that closes the connection once it has sent the whole body has answered.
            if (!response.ok() && !(response.error == platform::http::ErrorKind::Truncated &&
                                    response.status == 200 && !response.headers.has("Content-Length")))
                return;
            const long status = response.status;
            if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
                const std::string location = response.headers.get("Location");
                if (location.empty())
                    return;
                request.url = platform::xml::ResolveUri(location, request.url);
                continue;
            }
            if (status == 200)
                text = std::move(response.body);
            return;
        }
    } catch (...) {
        text.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// OPML export

void Tkelpo::CountFolderFeeds(TFolder *folder, int32_t &count, TDynIntArray &ids) {
    // Collects the feed ids of the folder and everything below it into one list without repeats. A
    // feed found in two folders is counted once, so the count grows exactly with the list.
    // ExportOPML uses the list as its work list.
    if (!folder)
        return;
    for (TFilter *filter : folder->Filters) {
        TDynIntArray feedIds;
        TFilterWorkShop::GetFeedIds(filter, feedIds);
        for (int32_t id : feedIds) {
            // The first id that is not positive ends this filter's list; the next filter is still
            // read. WriteFolderOutlines stops at the same place, so both walks see the same feeds.
            if (id <= 0)
                break;
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                ids.push_back(id);
                ++count;
            }
        }
    }
    for (int i = 0; i < folder->SubFolders.Count(); ++i)
        CountFolderFeeds(folder->SubFolders[i], count, ids);
}

namespace {

void AppendFeedOutline(platform::xml::WriterElement outline, const TFeedProperty &feed) {
    // The writer escapes each value once; escaping here too would write "&amp;amp;".
    // A list is shared: credentials a link may still carry from an older version never go into it.
    std::string link = feed.Link, user, password;
    TkelpoWorkerThreadBase::ExtractUrlCredentials(link, user, password);
    // A feed without a title of its own has its link as title. That link may carry credentials, so
    // the cleaned one takes its place here as well; otherwise they would reach the file through
    // the title.
    const std::string title = feed.Title == feed.Link ? link : feed.Title;
    outline.setAttribute("text", title);
    outline.setAttribute("title", title);
    outline.setAttribute("xmlUrl", link);
    outline.setAttribute("htmlUrl", feed.Homepage);
    outline.setAttribute("type", "rss");
}

TFeedProperty *FeedById(const std::vector<TFeedProperty *> &feeds, int32_t id) {
    for (TFeedProperty *feed : feeds)
        if (feed->Id == id)
            return feed;
    return nullptr;
}

} // namespace

void Tkelpo::WriteFolderOutlines(TFolder *folder, platform::xml::WriterElement &element, int32_t total,
                                 int32_t &processed, TDynIntArray &ids,
                                 const std::vector<TFeedProperty *> &feeds) {
    if (!folder)
        return;
    // Feeds of a folder come before its subfolders, and both are appended, so the file follows the
    // order of the tree. The root folder writes straight into the element it is given, without an
    // outline of its own.
    for (TFilter *filter : folder->Filters) {
        TDynIntArray feedIds;
        TFilterWorkShop::GetFeedIds(filter, feedIds);
        for (int32_t id : feedIds) {
            if (id <= 0)
                break;
            // The list holds the feeds not yet written. A feed that stands in two folders is
            // therefore exported under the first one only, since the second visit no longer finds
            // its id.
            auto pending = std::find(ids.begin(), ids.end(), id);
            if (pending == ids.end())
                continue;
            TFeedProperty *feed = FeedById(feeds, id);
            // The id stays in the list when the feed has no loaded row or is the archive.
            // ExportOPML meets it again in its last loop and skips it there by the same tests.
            if (!feed || IsArchiveFeed(*feed))
                continue;
            ++processed;
            if (OPMLExportEvent)
                OPMLExportEvent(processed, total);
            AppendFeedOutline(element.appendElement("outline"), *feed);
            // The iterator from the search above is still valid because the list has not changed
            // since. Erasing moves the later ids up, so no iterator may be held beyond this point.
            ids.erase(pending);
        }
    }
    for (int i = 0; i < folder->SubFolders.Count(); ++i) {
        TFolder *sub = folder->SubFolders[i];
        platform::xml::WriterElement outline = element.appendElement("outline");
        outline.setAttribute("text", sub->Name);
        WriteFolderOutlines(sub, outline, total, processed, ids, feeds);
    }
}

bool Tkelpo::ExportOPML(const std::string &fileName, std::string &errorText) {
    errorText.clear();
    try {
        TFeeds feeds(FMainConnection.get());
        feeds.LoadByIds({0}, "", 0, 0);
        std::vector<TFeedProperty *> loaded;
        for (int i = 0; i < feeds.Count(); ++i)
            loaded.push_back(feeds.GetItem(i));
        if (FolderManagement && !FolderManagement->Loaded)
            FolderManagement->LoadTree();
        TFolder *root = FolderManagement ? FolderManagement->RootFolder() : nullptr;

        TDynIntArray ids;
        int32_t count = 0;
        CountFolderFeeds(root, count, ids);
        // Adds the loaded feeds that no folder mentions. With folder feeds 4 and 9 and loaded
        // feeds 3, 4, 8 and 9, the list becomes 4, 9, 3, 8 and the total is 4.
        for (TFeedProperty *feed : loaded)
            if (std::find(ids.begin(), ids.end(), feed->Id) == ids.end())
                ids.push_back(feed->Id);
        const int32_t total = static_cast<int32_t>(ids.size());
        // Nothing to export gives false with an empty error text, which lets a caller tell it from
        // a failure. No file is written in that case.
        if (total == 0)
            return false;

        platform::xml::DocumentWriter document("opml");
        platform::xml::WriterElement opml = document.root();
        opml.setAttribute("version", "1.1");
        platform::xml::WriterElement head = opml.appendElement("head");
        head.appendElement("title").appendCData(FUserAgent);
        head.appendTextElement("dateCreated", FormatRfc822DateTime(CurrentLocalTime()));
        platform::xml::WriterElement body = opml.appendElement("body");

        int32_t processed = 0;
        // Takes the written feeds out of the list, so the loop below sees only those without a
        // folder. With 3 and 8 left over, each is put in front of the body, and the file starts
        // with 8, then 3, then the folders. Progress is reported for the folder feeds only.
        WriteFolderOutlines(root, body, total, processed, ids, loaded);
        // Feeds in no folder stand before every folder, the last of the list first.
        for (int32_t id : ids) {
            TFeedProperty *feed = FeedById(loaded, id);
            if (feed && !IsArchiveFeed(*feed))
                AppendFeedOutline(body.prependElement("outline"), *feed);
        }
        // Written beside the target and renamed over it: a failure leaves the old file whole.
        document.saveFile(fileName, true);
        return true;
    } catch (const std::exception &e) {
        errorText = e.what();
        if (errorText.empty())
            errorText = "OPML export failed";
    } catch (...) {
        errorText = "OPML export failed";
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Storing an OPML import

TOPMLSubscriber::TOPMLSubscriber(Tkelpo &engine) : FEngine(engine) {}

TOPMLSubscriber::~TOPMLSubscriber() {
    // Only the engine's fields are cleared. A running import took its own copies of the handlers
    // when it started, so this object has to live until the import it serves has ended.
    if (FAttached) {
        // Later imports must not call a receiver that is gone.
        FEngine.OnOPMLImportStarted = nullptr;
        FEngine.OnOPMLReadNode = nullptr;
        FEngine.OnOPMLGroupStart = nullptr;
        FEngine.OnOPMLGroupEnd = nullptr;
        FEngine.OnOPMLImportEnded = nullptr;
        FEngine.OPMLImportError = nullptr;
    }
    // An import that never reached its end leaves nothing stored: the open transaction is undone
    // and the size of the statement cache goes back to what it was.
    Rollback();
}

void TOPMLSubscriber::Attach() {
    // Must run before StartOPMLImport, which copies the handlers into the import. The six handlers
    // replace those the host had set, and the flag tells the destructor that they are this
    // object's to clear.
    FAttached = true;
    FEngine.OnOPMLImportStarted = [this](const std::string &address) { ImportStarted(address); };
    FEngine.OnOPMLReadNode = [this](int32_t, const std::string &, const std::string &url,
                                    const std::string &text, int32_t) { return ReadNode(url, text); };
    FEngine.OnOPMLGroupStart = [this](int32_t, const std::string &text, int32_t) { GroupStart(text); };
    FEngine.OnOPMLGroupEnd = [this](int32_t, const std::string &, int32_t) { GroupEnd(); };
    FEngine.OnOPMLImportEnded = [this](const std::string &) { ImportEnded(); };
    FEngine.OPMLImportError = [this](const std::string &error) { ImportError(error); };
}

void TOPMLSubscriber::Rollback() {
    // The query works inside the transaction, so it goes first. Calling this with nothing open is
    // harmless: ImportStarted uses it to clear away an earlier run, and the destructor calls it in
    // any case.
    FQuery.reset();
    if (FTransaction)
        RollbackQuietly(FTransaction.get());
    FTransaction.reset();
    RestoreStatementCache();
}

void TOPMLSubscriber::RestoreStatementCache() {
    // SIZE_MAX marks that no size is saved, so a second call does nothing and cannot set the cache
    // to a wrong size.
    if (FSavedStatementCache == SIZE_MAX)
        return;
    FEngine.GetMainConnection()->setStatementCacheSize(FSavedStatementCache);
    FSavedStatementCache = SIZE_MAX;
}

void TOPMLSubscriber::ImportStarted(const std::string &) {
    Rollback();
    Ended = false;
    LastError.clear();
    FFolders.clear();
    FFolderFeeds.clear();
    try {
        TFolderManagement *folders = FEngine.FolderManagement.get();
        if (!folders->Loaded)
            folders->LoadTree();
        // The folder stack starts with the root and its last entry is the folder that outlines go
        // into. GroupStart pushes, GroupEnd pops, and the root remains at the bottom.
        FFolders.push_back(folders->RootFolder());
        // A long list runs the same few statements for every outline, and again for each of its
        // filters when the tree is saved: preparing each of them anew took most of the import.
        TDbConnWrapper *connection = FEngine.GetMainConnection();
        // The cache is only ever enlarged. With a size of 20, that number is saved and 32 is set
        // until the import ends; with 40, nothing changes and nothing needs restoring.
        if (connection->statementCacheSize() < cImportStatementCache) {
            FSavedStatementCache = connection->statementCacheSize();
            connection->setStatementCacheSize(cImportStatementCache);
        }
        FTransaction = std::make_unique<TTranWrapper>(FEngine.GetMainConnection());
        FQuery = std::make_unique<TQueryWrapper>(FTransaction.get());
        FTransaction->start();
        FKnownLinks.clear();
        SetSql(FQuery.get(), {"select feed_id,link from feeds"});
        FQuery->execute();
        while (!FQuery->eof()) {
            // Keys are in upper case to match the look-up in StoreFeed. If two rows have the same
            // address apart from letter case, emplace keeps the first one read.
            FKnownLinks.emplace(UpperCase(FQuery->fieldAsString(1)), FQuery->fieldAsInt(0));
            FQuery->next();
        }
        SafeClose(FQuery.get());
    } catch (const std::exception &e) {
        // Nothing is stored: every further event finds no transaction.
        LastError = e.what();
        FFolders.clear();
        Rollback();
    }
}

bool TOPMLSubscriber::ReadNode(const std::string &url, const std::string &text) {
    // The returned value tells the import whether to go on. Without a transaction the start has
    // failed, so the walk is ended at the first outline.
    if (!FTransaction)
        return false;
    try {
        return StoreFeed(url, text);
    } catch (const std::exception &e) {
        // What was read so far is kept; the walk ends here.
        LastError = e.what();
        SafeClose(FQuery.get());
        return false;
    }
}

bool TOPMLSubscriber::StoreFeed(const std::string &url, const std::string &text) {
    std::string link = Trim(url);
    // An outline without an address is passed over and the walk goes on; true here means
    // "continue", not "stored".
    if (link.empty())
        return true;
    std::string user, password;
    try {
        SplitFeedAddress(link, user, password);
    } catch (const std::exception &e) {
        // An outline of another scheme is left out; the rest of the list goes on.
        ++FeedsRefused;
        LastRefusal = e.what();
        return true;
    }
    // Addresses compare without letter case, as FindFeedByLink does; the database's upper() over every
    // row for each outline would make a long list quadratic, so known addresses are held here. An
    // address with characters beyond ASCII is left to the database's case rules.
    const bool ascii = std::all_of(link.begin(), link.end(), [](char c) { return (c & 0x80) == 0; });
    int32_t id = -1;
    if (ascii) {
        // Uses the same folding as the keys entered by ImportStarted. This replaces a query per
        // outline and also finds feeds that were added earlier in the same list.
        auto known = FKnownLinks.find(UpperCase(link));
        if (known != FKnownLinks.end())
            id = known->second;
    } else {
        id = FEngine.FindFeedByLink(link, FTransaction.get());
    }
    if (id > 0) {
        // A feed that is already there keeps its title and credentials; only its place in the
        // folder is looked at below.
        ++FeedsKnown;
    } else {
        // The text serves as title unless it is blank or merely repeats the address. In that case
        // the cleaned link is used, so credentials in the original address do not end up in the
        // title.
        const std::string title = Trim(text).empty() || Trim(text) == Trim(url) ? link : Trim(text);
        id = GlobalDbHelper->InsertFeed(FQuery.get(), "NaN", "", title, link, 0);
        SafeClose(FQuery.get());
        // Follows the insert because it updates the row by its new id. Both run in the import's
        // transaction, so a rollback removes the feed together with its credentials.
        StoreFeedCredentials(FQuery.get(), id, user, password);
        ++FeedsAdded;
        // Entered at once, so that a second outline with the same address is counted as known and
        // not inserted again. Other addresses are found by the database, which sees the new row
        // within this transaction.
        if (ascii)
            FKnownLinks[UpperCase(link)] = id;
    }
    TFolder *folder = FFolders.empty() ? nullptr : FFolders.back();
    // Feeds at the top level need no filter: belonging to no folder is what places them there.
    if (!folder || folder == FEngine.FolderManagement->RootFolder())
        return true;
    // Looking through the folder's filters for every outline made a long folder quadratic.
    auto [feeds, fresh] = FFolderFeeds.try_emplace(folder);
    // The set is filled once per folder from the filters already in it, and only a filter with a
    // single condition that yields feed ids counts. Broader filters say nothing about one feed's
    // place, so they are passed over.
    if (fresh)
        for (TFilter *filter : folder->Filters) {
            TDynIntArray ids;
            if (filter->Children.Count() == 1 && TFilterWorkShop::GetFeedIds(filter, ids))
                feeds->second.insert(ids.front());
        }
    // A failed insertion means that the folder already has a filter for this feed, so repeated
    // outlines or a second import of the same list add no duplicate.
    if (!feeds->second.insert(id).second)
        return true;
    // A filter of one condition "articles.feed_id = id" stands for the feed in its folder.
    auto filter = std::make_unique<TFilter>(FEngine.FolderManagement->Workshop, false, true);
    filter->Field =
        CutToColumn(Trim(text).empty() || Trim(text) == Trim(url) ? link : Trim(text), ColumnSize::FeedTitle);
    auto condition = std::make_unique<TFilter>(FEngine.FolderManagement->Workshop, false, true);
    condition->Field = "articles.feed_id";
    condition->Operator = cFoEqual;
    condition->DataType = cFdInteger;
    condition->AddValue(std::to_string(id));
    // Ownership passes up step by step: the filter takes the condition, then the folder takes the
    // filter. Until each hand-over the unique_ptr frees the object if something throws. The tree
    // is changed in memory only, and ImportEnded saves it.
    filter->Children.Add(condition.release());
    folder->AddFilter(filter.release());
    return true;
}

void TOPMLSubscriber::GroupStart(const std::string &text) {
    if (FFolders.empty())
        return;
    TFolder *parent = FFolders.back();
    const std::string name = CutToColumn(Trim(text), ColumnSize::FolderName);
    // An existing folder of the same name is used again unless it is marked for deletion, so
    // importing a list twice does not double the folders. The given name is trimmed and cut to the
    // column's length first, because stored names have that form too.
    for (int i = 0; i < parent->SubFolders.Count(); ++i)
        if (parent->SubFolders[i]->Name == name && parent->SubFolders[i]->State != cFolderDelete) {
            FFolders.push_back(parent->SubFolders[i]);
            return;
        }
    if (name.empty()) {
        FFolders.push_back(parent); // a group without a name: its feeds go to the parent
        return;
    }
    TFolder *folder = FEngine.FolderManagement->NewFolder(name);
    // A refused folder still belongs to this method, so it is freed here. The parent is pushed in
    // its place: each call on a filled stack must add exactly one entry, or the matching GroupEnd
    // would leave the wrong folder.
    if (!parent->AddSubFolder(folder)) {
        delete folder;
        FFolders.push_back(parent);
        return;
    }
    ++FoldersAdded;
    FFolders.push_back(folder);
}

void TOPMLSubscriber::GroupEnd() {
    // The root is never removed, so an unmatched group end cannot empty the stack.
    if (FFolders.size() > 1)
        FFolders.pop_back();
}

void TOPMLSubscriber::ImportEnded() {
    // Set also when the start had failed, so that a host waiting for the end sees it. LastError
    // then tells what went wrong.
    Ended = true;
    if (!FTransaction)
        return;
    try {
        FQuery.reset();
        // The feeds are committed before the folder tree is saved, because the new filters refer
        // to their ids. If saving the tree fails, the feeds remain stored and LastError holds the
        // reason. The query is dropped before the commit, as it belongs to that transaction.
        FTransaction->commit();
        FTransaction.reset();
        FEngine.FolderManagement->SaveTree();
    } catch (const std::exception &e) {
        LastError = e.what();
        Rollback();
    }
    RestoreStatementCache();
    // The stack and the sets hold plain pointers to folders of the engine's tree. They are dropped
    // at the end so that none is used after the tree has changed.
    FFolders.clear();
    FFolderFeeds.clear();
}

void TOPMLSubscriber::ImportError(const std::string &error) {
    LastError = error;
}

// ---------------------------------------------------------------------------------------------
// Article XML

void Tkelpo::BuildArticleXml(int32_t articleId, int32_t rtl, const std::string &imageBase,
                             const std::string &dateFormat, std::string &xml) {
    // The namespace is written out because the member of the same name would hide the free
    // function. A null pointer tells that function that there is no open database; the two
    // builders below do the same.
    kelpo::BuildArticleXml(connected() ? FMainConnection.get() : nullptr, articleId, rtl, imageBase,
                           dateFormat, xml);
}

void Tkelpo::BuildArticleListXml(const std::string &title, TArticlesByFilter *articles,
                                 const std::string &imageBase, const std::string &dateFormat, int16_t rtl,
                                 const std::string &generator, std::string &xml) {
    kelpo::BuildArticleListXml(connected() ? FMainConnection.get() : nullptr, title, articles, imageBase,
                               dateFormat, rtl, generator, xml);
}

void Tkelpo::BuildFilterXml(TFilter *filter, int16_t rtl, int limit, int first, const std::string &order,
                            const std::string &imageBase, const std::string &dateFormat,
                            const std::string &generator, std::string &xml) {
    kelpo::BuildFilterXml(connected() ? FMainConnection.get() : nullptr, filter, rtl, limit, first, order,
                          imageBase, dateFormat, generator, xml);
}

std::string Tkelpo::UnwrapCData(const std::string &text, int mode) {
    return kelpo::UnwrapCData(text, mode);
}

} // namespace kelpo
