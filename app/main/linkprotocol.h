// The article view's links and its page in place: the "ny:" commands of the pages (star, read, tags,
// keyword, feed), "feed:" links, outside pages and the browser bar above them, feed links announced by
// an outside page ("Subscribe"), new-window requests, the hovered link in the status bar, the menu of
// a selected text, and the keyboard's walk through the entries of the Full page.
//
// Safe forms: a command acts only for a link the user clicked in the main frame of one of the
// program's own pages, and only on an id that page was made with, so nothing inside feed content (a
// forged link, a refresh, a frame) can change other articles. Pages are read and changed only by the
// program's own scripts in the page's isolated world. Outside addresses reach the desktop only as
// parsed web or mail addresses.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QUrl>
#include <QWebEnginePage>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

class QMenu;
class TArticleView;
class TNyrvoButton;
class IArticleViewHost;
struct TArticleViewState;
struct TViewRow;

namespace kelpo {
class TArticleProperty;
class Tkelpo;
} // namespace kelpo

namespace linkprotocol {

enum class TCommand { None, ToggleStar, ToggleRead, EditTags, Tag, Feed };

struct TLink {
    TCommand command = TCommand::None;
    int32_t id = 0;
};

// Every "ny:" removed, then a command at the start and a positive decimal id to the end; anything
// else (no command, letters, a sign, a number beyond 32 bits) is TCommand::None.
TLink ParseLink(const std::string &target);

// The ids a page was made with, read from the document the sheet transformed.
struct TPageIds {
    std::map<int32_t, int32_t> articleFeeds; // article id -> its feed id
    std::set<int32_t> feeds;
    std::set<int32_t> keywords;
    bool HasArticle(int32_t id) const { return articleFeeds.count(id) > 0; }
};
TPageIds IdsOfDocument(const std::string &xml);

// The caption of the selection's menu item: the text trimmed, cut to a readable length.
QString SelectionCaption(const QString &selection);

} // namespace linkprotocol

class TLinkProtocol : public QObject {
    Q_OBJECT
public:
    TLinkProtocol(TArticleView &view, TArticleViewState &state, IArticleViewHost &host,
                  kelpo::Tkelpo &engine);

    // A page of the cache was written from this document (called before it is navigated to).
    void PageWritten(const std::string &file, const std::string &xml);

    // The frame's browser bar: "Back to feed", "Open in browser", "Subscribe".
    void AttachBrowserBar(QWidget *bar, TNyrvoButton *back, TNyrvoButton *open, TNyrvoButton *subscribe);

    // ---- the browser's events
    void WebBrowser1BeforeNavigate2(const QUrl &url, bool topLevel, QWebEnginePage::NavigationType type,
                                    bool *cancel);
    void WebBrowser1NewWindow2(const QUrl &url);
    void WebBrowser1DocumentComplete(bool ok);
    void WebBrowser1StatusTextChange(const QString &text);
    void WebBrowser1CommandStateChange();

    // ---- commands
    // Toggles the flag of a list row's article; the page's star follows when it is shown.
    void togglestar(const TViewRow &row);
    // The next (+1) or previous (-1) entry of the Full page becomes the active one; with markRead an
    // unread article of an entry reached going down is marked read.
    void scrollnews(int direction, bool markRead);
    void NyrvoButton3Click();
    void NyrvoButton4Click();
    void NyrvoButton5Click();

    QMenu *popup_webbrowser = nullptr;
    TNyrvoButton *NyrvoButton3 = nullptr;
    TNyrvoButton *NyrvoButton4 = nullptr;
    TNyrvoButton *NyrvoButton5 = nullptr;

signals:
    // The program changed an element of the shown page (its id, e.g. "star5"), or the active entry.
    void PageChanged(const QString &elementId);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool takeUserInput();
    const linkprotocol::TPageIds *shownPageIds() const;
    bool fullLayout() const;
    const TViewRow *selectedRowOf(int32_t articleId, TViewRow &holder) const;
    std::string setting(const std::string &key, const std::string &defaultValue) const;
    void keepInForeground();
    void runCommand(const linkprotocol::TLink &link);
    void toggleFlag(kelpo::TArticleProperty *article, const TViewRow *row);
    void toggleread(int32_t articleId);
    void setClass(const QString &elementId, const QString &className);
    void setReadClass(int32_t articleId, bool read);
    void markReadByEngine(int32_t articleId, int32_t feedId);
    void showBrowserBar(bool shown);
    void showSubscribe(int count);

    TArticleView &view_;
    TArticleViewState &state_;
    IArticleViewHost &host_;
    kelpo::Tkelpo &engine_;
    // The pages written lately and their ids (a quick walk writes several before one is shown).
    std::map<std::string, linkprotocol::TPageIds> pages_;
    std::deque<std::string> pageOrder_;
    int discoveryRun_ = 0;
    // A click or key of the user in the page, not yet taken by a command.
    bool inputPending_ = false;
    QElapsedTimer inputAge_;
};
