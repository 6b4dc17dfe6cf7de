// The article view's browser: a QWebEngineView that answers what the article view needs from its host:
// which content to download, silence about script errors, the program's "ny:" and "feed:" links, and
// which local files a page may load.
//
// Safe forms: the program's own pages (cache files, literal HTML, about:blank) always load with page
// scripts off, so no script that came with feed content runs; the program's own work inside a page runs
// in an isolated world (RunScript). The script setting applies only to outside web pages, set before
// each navigation. Local files load only from the folders given to SetLocalRoots. Plugins stay off.
#pragma once

#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

class QWebEngineProfile;
class TBaseDocHostUIHandler;

namespace WebBrowserFix {

// Registers the "ny" and "feed" schemes and prepares the web engine. Must run before the QApplication
// is created (the program entry and the browser tests call it). As root the web engine's sandbox
// cannot start, so it is switched off then, and only then.
void PrepareBeforeApplication();

// The download-control options, in their published order.
enum TDownloadOption {
    DLCTL_DLIMAGES,
    DLCTL_VIDEOS,
    DLCTL_BGSOUNDS,
    DLCTL_NO_SCRIPTS,
    DLCTL_NO_JAVA,
    DLCTL_NO_RUNACTIVEXCTLS,
    DLCTL_NO_DLACTIVEXCTLS,
    DLCTL_DOWNLOADONLY,
    DLCTL_NO_FRAMEDOWNLOAD,
    DLCTL_RESYNCHRONIZE,
    DLCTL_PRAGMA_NO_CACHE,
    DLCTL_NO_BEHAVIORS,
    DLCTL_NO_METACHARSET,
    DLCTL_URL_ENCODING_DISABLE_UTF8,
    DLCTL_URL_ENCODING_ENABLE_UTF8,
    DLCTL_FORCEOFFLINE,
    DLCTL_NO_CLIENTPULL,
    DLCTL_SILENT,
    DLCTL_OFFLINE,
};
using TDownloadOptions = std::set<TDownloadOption>;

// The option's bit in the download-control word.
uint32_t OptionValue(TDownloadOption option);
// The sum of the options' bits; 0 for no options.
uint32_t DownloadControlWord(const TDownloadOptions &options);

// The settings that decide the options, as texts of the settings store.
struct TBrowserSettings {
    std::string enablejavascript = "true";
    std::string showpictures = "1";
    std::string disableactivex = "false";
    std::string disablejava = "false";

    // Reads the four keys through a reader (key, default) -> value, e.g. TConfiguration::ReadString.
    static TBrowserSettings
    Read(const std::function<std::string(const std::string &, const std::string &)> &read);
};

// The options of the main window's browser at start-up: the stored ones changed by the settings.
TDownloadOptions DownloadOptionsFromSettings(TDownloadOptions options, const TBrowserSettings &settings);
// The main window's stored options: images, videos, background sounds and silent.
TDownloadOptions MainWindowDownloadOptions();

// Zoom factors of the text sizes 0 (smallest) to 4 (largest).
double ZoomFactorOfTextSize(int size);

// True for the addresses of outside web pages (http, https, ftp); every other page is one of the
// program's own.
bool IsOutsidePage(const QUrl &url);

} // namespace WebBrowserFix

class TWebBrowserFix : public QWebEngineView {
    Q_OBJECT
public:
    explicit TWebBrowserFix(QWidget *owner = nullptr);
    ~TWebBrowserFix() override;

    const WebBrowserFix::TDownloadOptions &DownloadOptions() const { return downloadOptions_; }
    void SetDownloadOptions(const WebBrowserFix::TDownloadOptions &options);
    uint32_t DownloadControlWord() const { return controlWord_; }

    // True stops a page's scripts after one raised an error; false lets the others go on. No error is
    // ever shown.
    bool BreakErroneousScript() const { return breakErroneousScript_; }
    void SetBreakErroneousScript(bool value) { breakErroneousScript_ = value; }
    // Kept for the settings' round trip: the page runs in another process, whose floating-point state
    // is not ours to set.
    bool fpExceptions() const { return fpExceptions_; }
    void SetfpExceptions(bool value) { fpExceptions_ = value; }

    // The folders whose files pages may load (the cache folder and the program folder).
    void SetLocalRoots(const std::vector<std::string> &folders);
    bool IsLocalFileAllowed(const QUrl &url) const;

    // The handler that gives the host style and may take over the context menu (TWBUIWrapper's).
    void SetUIHandler(TBaseDocHostUIHandler *handler);
    TBaseDocHostUIHandler *UIHandler() const { return handler_; }
    // Takes the handler's host information again (style sheet, scroll bars).
    void ApplyHostInfo();

    // Runs the program's own script in the page's isolated world (page scripts never see it).
    void RunScript(const QString &script, const std::function<void(const QVariant &)> &done = {});

    // The zoom command: shows the text size 0 to 4 and keeps it for the next start. Throws
    // kelpo::Exception for another size.
    void ExecZoom(int size);

    QWebEngineProfile *Profile() const { return profile_; }

signals:
    // Before every navigation (the page's or a frame's), with its type (a link the user clicked, a
    // redirect, a script's). Setting *cancel stops it. "ny:" and "feed:" targets are reported here and
    // never load, and never reach the desktop.
    void BeforeNavigate2(const QUrl &url, bool topLevel, QWebEnginePage::NavigationType type, bool *cancel);
    // A page asked for a new window; it is never opened.
    void NewWindow2(const QUrl &url);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    class Page;
    class Interceptor;
    friend class Page;

    bool acceptNavigation(const QUrl &url, QWebEnginePage::NavigationType type, bool topLevel);
    void applyScriptPolicy(const QUrl &url);
    void scriptErrorRaised();

    QWebEngineProfile *profile_ = nullptr;
    Page *page_ = nullptr;
    Interceptor *interceptor_ = nullptr;
    TBaseDocHostUIHandler *handler_ = nullptr;
    WebBrowserFix::TDownloadOptions downloadOptions_;
    uint32_t controlWord_ = 0;
    bool breakErroneousScript_ = true;
    bool fpExceptions_ = true;
};
