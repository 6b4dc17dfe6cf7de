/*
 * Wraps a web view so that outside pages, local pages and program links each follow their own
 * rules. A navigation goes from the page to acceptNavigation(), which lets listeners cancel it,
 * refuses program links and files outside the given folders, and sets the script switch for a
 * top-level page. The interceptor in the profile applies the same folder test to single requests.
 * The handler's answers reach the page through ApplyHostInfo(). PrepareBeforeApplication() has to
 * run before the application object is made.
 */
#include "WebBrowserFix.h"

#include "UWBUIWrapper.h"
#include "functions.h"
#include "kelpo_Msg.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMenu>
#include <QMutex>
#include <QMutexLocker>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <cstdlib>
#include <unistd.h>

namespace WebBrowserFix {

namespace {

// The same names are written out in IsProgramLink() and in the TWebBrowserFix constructor, so a
// new scheme has to be added in all three places.
const char *const kProgramSchemes[] = {"ny", "feed"};
const char *const kHostCssScriptName = "nyrvo-host-css";

bool IsProgramLink(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("ny") || scheme == QLatin1String("feed");
}

// Answers every request for a program link that is not a navigation (an image, a frame) with a refusal.
class ProgramSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob *job) override {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
    }
};

} // namespace

void PrepareBeforeApplication() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // Chromium does not start as root with its sandbox on. A value already present in the
    // environment is left as it is.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    for (const char *name : kProgramSchemes) {
        QWebEngineUrlScheme scheme(name);
        // Path syntax means that these links have no host part: everything after the colon is
        // path.
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        QWebEngineUrlScheme::registerScheme(scheme);
    }
}

uint32_t OptionValue(TDownloadOption option) {
    switch (option) {
    case DLCTL_DLIMAGES:
        return 0x00000010;
    case DLCTL_VIDEOS:
        return 0x00000020;
    case DLCTL_BGSOUNDS:
        return 0x00000040;
    case DLCTL_NO_SCRIPTS:
        return 0x00000080;
    case DLCTL_NO_JAVA:
        return 0x00000100;
    case DLCTL_NO_RUNACTIVEXCTLS:
        return 0x00000200;
    case DLCTL_NO_DLACTIVEXCTLS:
        return 0x00000400;
    case DLCTL_DOWNLOADONLY:
        return 0x00000800;
    case DLCTL_NO_FRAMEDOWNLOAD:
        return 0x00001000;
    case DLCTL_RESYNCHRONIZE:
        return 0x00002000;
    case DLCTL_PRAGMA_NO_CACHE:
        return 0x00004000;
    case DLCTL_NO_BEHAVIORS:
        return 0x00008000;
    case DLCTL_NO_METACHARSET:
        return 0x00010000;
    case DLCTL_URL_ENCODING_DISABLE_UTF8:
        return 0x00020000;
    case DLCTL_URL_ENCODING_ENABLE_UTF8:
        return 0x00040000;
    case DLCTL_FORCEOFFLINE:
        return 0x10000000;
    case DLCTL_NO_CLIENTPULL:
        return 0x20000000;
    case DLCTL_SILENT:
        return 0x40000000;
    case DLCTL_OFFLINE:
        return 0x80000000;
    }
    return 0;
}

// The main window's set gives 0x10 + 0x20 + 0x40 + 0x40000000 = 0x40000070. No two options share a
// bit, so adding equals a bitwise OR as long as each option occurs once.
uint32_t DownloadControlWord(const TDownloadOptions &options) {
    uint32_t word = 0;
    for (TDownloadOption o : options)
        word += OptionValue(o);
    return word;
}

// Each call passes the key and the field's initial value, so that a reader without an entry can
// hand that value back.
TBrowserSettings
TBrowserSettings::Read(const std::function<std::string(const std::string &, const std::string &)> &read) {
    TBrowserSettings s;
    s.enablejavascript = read("enablejavascript", s.enablejavascript);
    s.showpictures = read("showpictures", s.showpictures);
    s.disableactivex = read("disableactivex", s.disableactivex);
    s.disablejava = read("disablejava", s.disablejava);
    return s;
}

// Works in one direction only: it takes media options out and puts prohibitions in. A prohibition
// already in the set stays, whatever the settings say.
TDownloadOptions DownloadOptionsFromSettings(TDownloadOptions options, const TBrowserSettings &settings) {
    // Anything but the exact text "true" turns scripts off, an empty value included. The two
    // disable settings below work the other way round and act only on an exact "true".
    if (settings.enablejavascript != "true")
        options.insert(DLCTL_NO_SCRIPTS);
    if (settings.showpictures != "1") {
        options.erase(DLCTL_DLIMAGES);
        options.erase(DLCTL_VIDEOS);
        options.erase(DLCTL_BGSOUNDS);
        options.insert(DLCTL_NO_RUNACTIVEXCTLS);
        options.insert(DLCTL_NO_DLACTIVEXCTLS);
    }
    if (settings.disableactivex == "true") {
        options.insert(DLCTL_NO_RUNACTIVEXCTLS);
        options.insert(DLCTL_NO_DLACTIVEXCTLS);
    }
    if (settings.disablejava == "true")
        options.insert(DLCTL_NO_JAVA);
    return options;
}

TDownloadOptions MainWindowDownloadOptions() {
    return {DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS, DLCTL_SILENT};
}

double ZoomFactorOfTextSize(int size) {
    static const double factors[] = {0.75, 0.875, 1.0, 1.25, 1.5};
    if (size < 0 || size > 4)
        throw kelpo::Exception(kelpo::Format("Text size %d is not between 0 and 4", size));
    return factors[size];
}

// Decides which pages may have scripts at all; local files and about:blank, for instance, do not
// count as outside.
bool IsOutsidePage(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("ftp");
}

} // namespace WebBrowserFix

using namespace WebBrowserFix;

// Refuses every local file outside the allowed folders, for pages, frames, images and the rest alike.
class TWebBrowserFix::Interceptor : public QWebEngineUrlRequestInterceptor {
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;

    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        const QUrl url = info.requestUrl();
        if (url.isLocalFile() || url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0)
            if (!allowed(url))
                info.block(true);
    }

    void setRoots(const std::vector<std::string> &folders) {
        QStringList roots;
        for (const std::string &f : folders)
            if (!f.empty())
                roots << QFileInfo(QString::fromStdString(f)).absoluteFilePath();
        // The list is built before the lock is taken, so the lock is held only for the assignment.
        QMutexLocker lock(&mutex_);
        roots_ = roots;
    }

    bool allowed(const QUrl &url) const {
        // Symbolic links and ".." are resolved first, so neither leads out of a folder. The folders are
        // resolved at each request, since they may be made after they were given.
        const QString path = QFileInfo(url.toLocalFile()).canonicalFilePath();
        // canonicalFilePath() is empty for a file that does not exist, so a missing file is
        // refused as well. A host in the address would name another machine's share.
        if (path.isEmpty() || !url.host().isEmpty())
            return false;
        QMutexLocker lock(&mutex_);
        for (const QString &given : roots_) {
            const QString root = QFileInfo(given).canonicalFilePath();
            // Without this test a folder that does not exist would become "/" in the comparison
            // below and match every absolute path.
            if (root.isEmpty())
                continue;
            // The added slash keeps out neighbours with a similar name: the folder /data/news
            // admits /data/news/a.html but not /data/newsletter/a.html.
            if (path == root || path.startsWith(root.endsWith('/') ? root : root + '/'))
                return true;
        }
        return false;
    }

private:
    mutable QMutex mutex_;
    QStringList roots_;
};

class TWebBrowserFix::Page : public QWebEnginePage {
public:
    Page(QWebEngineProfile *profile, TWebBrowserFix *view) : QWebEnginePage(profile, view), view_(view) {}

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override {
        return view_->acceptNavigation(url, type, isMainFrame);
    }

    // Script errors and other console output are never shown.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message, int,
                                  const QString &) override {
        // Chromium starts the message of an exception nobody caught with this word; other error
        // output does not count as a script error.
        if (level == ErrorMessageLevel && message.startsWith(QLatin1String("Uncaught")))
            view_->scriptErrorRaised();
    }

    // No window is opened here; the wanted address reaches the owner as NewWindow2, through the
    // newWindowRequested connection.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }

private:
    TWebBrowserFix *view_;
};

TWebBrowserFix::TWebBrowserFix(QWidget *owner) : QWebEngineView(owner) {
    // A profile of its own, off the record: no disk cache, no stored cookies, our schemes and filter.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    auto *schemeHandler = new ProgramSchemeHandler(profile_);
    for (const char *name : {"ny", "feed"})
        profile_->installUrlSchemeHandler(name, schemeHandler);
    interceptor_ = new Interceptor(profile_);
    profile_->setUrlRequestInterceptor(interceptor_);

    page_ = new Page(profile_, this);
    setPage(page_);
    QWebEngineSettings *s = page_->settings();
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    // Cache pages show the articles' pictures from the web; with their scripts off nothing else of
    // theirs can reach out.
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, true);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    // Scripts start switched off; applyScriptPolicy() turns them on when a top-level navigation to
    // an outside page is accepted.
    s->setAttribute(QWebEngineSettings::JavascriptEnabled, false);

    connect(page_, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest &request) { emit NewWindow2(request.requestedUrl()); });
    // A navigation that was accepted but ended elsewhere (a download, no content) must not leave an
    // own page with scripts on.
    connect(page_, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
        if (!IsOutsidePage(url))
            page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    });
    // Needed besides urlChanged: when a link on a local page turns out to be a download, the
    // address may never change, although accepting the link had switched scripts on. Both slots
    // only switch off.
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) {
        if (!IsOutsidePage(page_->url()))
            page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    });

    // Comes after setPage() because it writes to the page's settings. DLCTL_NO_SCRIPTS is not in
    // this set, so outside pages may run scripts until other options are given.
    SetDownloadOptions({DLCTL_DLIMAGES, DLCTL_VIDEOS, DLCTL_BGSOUNDS});
}

// Page and profile are both children of the view, and Qt would delete them in the order they were
// made, the profile first. Qt WebEngine needs the page gone before its profile.
TWebBrowserFix::~TWebBrowserFix() {
    // The page goes before its profile.
    delete page_;
    page_ = nullptr;
}

void TWebBrowserFix::SetDownloadOptions(const TDownloadOptions &options) {
    downloadOptions_ = options;
    controlWord_ = WebBrowserFix::DownloadControlWord(options);
    QWebEngineSettings *s = page_->settings();
    s->setAttribute(QWebEngineSettings::AutoLoadImages, options.count(DLCTL_DLIMAGES) > 0);
    // Videos and sounds play by themselves only when both may be downloaded.
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture,
                    !(options.count(DLCTL_VIDEOS) && options.count(DLCTL_BGSOUNDS)));
    // Java and ActiveX have no counterpart: plugins are always off.
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    // The script option is applied to the next outside page, before its navigation starts.
}

void TWebBrowserFix::SetLocalRoots(const std::vector<std::string> &folders) {
    interceptor_->setRoots(folders);
}

bool TWebBrowserFix::IsLocalFileAllowed(const QUrl &url) const {
    return interceptor_->allowed(url);
}

// The handler is not owned, so whoever installs it must withdraw it before freeing it. A null
// handler brings the scroll bars back and removes the host style, since ApplyHostInfo() then works
// from an empty THostInfo.
void TWebBrowserFix::SetUIHandler(TBaseDocHostUIHandler *handler) {
    handler_ = handler;
    ApplyHostInfo();
}

void TWebBrowserFix::ApplyHostInfo() {
    const THostInfo info = handler_ ? handler_->GetHostInfo() : THostInfo{};
    page_->settings()->setAttribute(QWebEngineSettings::ShowScrollBars,
                                    !(info.flags & DOCHOSTUIFLAG_SCROLL_NO));
    QWebEngineScriptCollection &scripts = page_->scripts();
    // Removing the old script first keeps repeated calls from piling up style sheets. find()
    // returns a list of its own, so the collection may change inside the loop.
    for (const QWebEngineScript &old : scripts.find(QLatin1String(kHostCssScriptName)))
        scripts.remove(old);
    if (info.css.empty())
        return;
    // The host style goes first in the head, so that any style of the page wins over it.
    const QString literal =
        QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{QString::fromStdString(info.css)})
                              .toJson(QJsonDocument::Compact));
    QWebEngineScript script;
    script.setName(QLatin1String(kHostCssScriptName));
    script.setWorldId(QWebEngineScript::ApplicationWorld);
    // At this point the document has been parsed, so there is a head to put the style into.
    script.setInjectionPoint(QWebEngineScript::DocumentReady);
    script.setRunsOnSubFrames(false);
    // The style sheet travels as a JSON array of one string, because JSON quoting copes with
    // quotes and line breaks in it: p{} becomes ["p{}"], and the [0] in the script takes the
    // string out again.
    script.setSourceCode(
        QStringLiteral("(function(){var s=document.createElement('style');s.textContent=%1[0];"
                       "var h=document.head||document.documentElement;"
                       "if(h)h.insertBefore(s,h.firstChild);})();")
            .arg(literal));
    // Takes effect with the next page load; a page already shown keeps the style it was given.
    scripts.insert(script);
}

// Runs apart from the page's own scripts. JavascriptEnabled governs only the main world, so this
// also works on pages whose scripts are off.
void TWebBrowserFix::RunScript(const QString &script, const std::function<void(const QVariant &)> &done) {
    if (done)
        page_->runJavaScript(script, QWebEngineScript::ApplicationWorld, done);
    else
        page_->runJavaScript(script, QWebEngineScript::ApplicationWorld);
}

void TWebBrowserFix::ExecZoom(int size) {
    // Throws for a size outside 0 to 4 before anything is changed, so SetIEFontSize() never
    // receives such a value.
    setZoomFactor(ZoomFactorOfTextSize(size));
    functions::SetIEFontSize(size);
}

bool TWebBrowserFix::acceptNavigation(const QUrl &url, QWebEnginePage::NavigationType type, bool topLevel) {
    bool cancel = false;
    // Sent before any test, so listeners hear of program links too and can carry them out. They
    // have to be connected directly: cancel is a local variable and is read as soon as the signal
    // returns.
    emit BeforeNavigate2(url, topLevel, type, &cancel);
    // Program links are commands for the window, never pages, and never go to the desktop.
    if (IsProgramLink(url) || cancel)
        return false;
    if (url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0 && !IsLocalFileAllowed(url))
        return false;
    // The script switch belongs to the whole page, so a frame's address must not change it.
    if (topLevel)
        applyScriptPolicy(url);
    return true;
}

void TWebBrowserFix::applyScriptPolicy(const QUrl &url) {
    // With the constructor's options an https page gets scripts and a file page does not;
    // DLCTL_NO_SCRIPTS takes them from the https page as well.
    const bool scripts = IsOutsidePage(url) && !downloadOptions_.count(DLCTL_NO_SCRIPTS);
    page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, scripts);
}

// Reached from the page's console messages. The stop lasts until the next accepted top-level
// navigation, when applyScriptPolicy() decides afresh.
void TWebBrowserFix::scriptErrorRaised() {
    // Stopping the page's scripts is the one way left to break off after an error.
    if (breakErroneousScript_)
        page_->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
}

void TWebBrowserFix::contextMenuEvent(QContextMenuEvent *event) {
    // True means that the host has dealt with the click, even if no menu appeared, so the
    // browser's own menu is left out. Without a handler, or on false, the base class shows its
    // menu.
    if (handler_ && handler_->ShowContextMenu(event->globalPos())) {
        event->accept();
        return;
    }
    QWebEngineView::contextMenuEvent(event);
}
