/*
 * Decides for a navigation in the article view whether it loads, goes to the desktop or runs as a
 * command, and keeps list, counts and page in step afterwards. PageWritten records the ids found
 * in a page's XML under its file path; the handlers later look up the shown page by that same
 * path, so a page that was not recorded accepts no command. A command passes from ParseLink
 * through the input check to runCommand, which works on the selected row if it matches and on the
 * engine otherwise. The store is changed first, then counts and page classes. Scripts and HTML
 * requests answer later, so their callbacks check that this object still exists.
 */
#include "main/linkprotocol.h"

#include "NyrvoButton.h"
#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "functions.h"
#include "kelpo.h"
#include "kelpo_Utilities.h"
#include "main/articleview.h"
#include "translatorClass.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QPointer>
#include <QWebEngineHistory>

#include <cstring>
#include <regex>

namespace {

// The English text serves twice: the translation id is derived from it, and it is passed along as
// the text itself.
std::string programText(const std::string &english) {
    return translatorClass::translatestring(TTranslator::TranslationId(english), english);
}

bool startsWith(const std::string &text, const std::string &prefix) {
    // A text shorter than the prefix compares unequal, because compare() clamps the length to what
    // is there; no length check is needed first.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A positive decimal number that fits 32 bits, nothing else.
bool parseId(const std::string &text, int32_t &id) {
    // Ten characters is the length of 2147483647. The cap also keeps the sum below within
    // 9999999999, so the 64-bit value cannot overflow before its range is tested.
    if (text.empty() || text.size() > 10)
        return false;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // Zero is refused, so callers can use 0 for "no id". Leading zeros are accepted: "007" gives
    // 7.
    if (value <= 0 || value > INT32_MAX)
        return false;
    // Written on success only; after a failure the caller's variable keeps its earlier value.
    id = static_cast<int32_t>(value);
    return true;
}

// The script's literal of a text.
QString jsString(const QString &text) {
    // A JSON document needs an array or object at its top, so the text is wrapped in an array and
    // the two brackets are cut off again: ["star5"] becomes "star5", with its quotes and escapes
    // kept.
    const QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

} // namespace

namespace linkprotocol {

TLink ParseLink(const std::string &target) {
    std::string rest = target;
    // The marker goes wherever it stands, not just at the front, so "ny:tag/7" and "tag/7" give
    // the same link.
    for (size_t at = rest.find("ny:"); at != std::string::npos; at = rest.find("ny:", at))
        rest.erase(at, 3);
    static const std::pair<const char *, TCommand> commands[] = {{"togglestar/", TCommand::ToggleStar},
                                                                 {"toggleread/", TCommand::ToggleRead},
                                                                 {"edittags/", TCommand::EditTags},
                                                                 {"tag/", TCommand::Tag},
                                                                 {"feed/", TCommand::Feed}};
    // The first matching prefix decides. None of these is the beginning of another, so their order
    // does not matter.
    for (const auto &[prefix, command] : commands) {
        if (!startsWith(rest, prefix))
            continue;
        TLink link;
        // The command is set only once the whole remainder parses: "togglestar/12" gives
        // ToggleStar with 12, while "togglestar/12x" returns None with id 0.
        if (parseId(rest.substr(std::strlen(prefix)), link.id))
            link.command = command;
        return link;
    }
    return {};
}

TPageIds IdsOfDocument(const std::string &xml) {
    // Elements of the document only: feed content inside it is escaped text and matches none of these.
    TPageIds ids;
    // The character after the name keeps longer element names that merely begin with "entry" from
    // matching.
    static const std::regex entry("<entry[ >]");
    static const std::regex item("<ny:item_id>([0-9]+)</ny:item_id>");
    static const std::regex feed("<ny:feed_id>([0-9]+)</ny:feed_id>");
    static const std::regex keyword("scheme=\"tag/([0-9]+)\"");
    auto number = [](const std::string &text, int32_t &id) { return parseId(text, id); };
    std::vector<size_t> starts;
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), entry); it != std::sregex_iterator(); ++it)
        starts.push_back(static_cast<size_t>(it->position()));
    // The document's end closes the last entry. With no entries this is the sole element, and the
    // loop below does not run.
    starts.push_back(xml.size());
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        // The searches run on one entry's slice, so an id cannot be paired with the feed or
        // keywords of its neighbour. The slice is a named variable because the match results point
        // into it.
        const std::string part = xml.substr(starts[i], starts[i + 1] - starts[i]);
        std::smatch m;
        int32_t articleId = 0, feedId = 0;
        // An entry without a usable article id adds nothing, not even its feed or keywords.
        if (!std::regex_search(part, m, item) || !number(m[1].str(), articleId))
            continue;
        if (std::regex_search(part, m, feed) && number(m[1].str(), feedId))
            ids.feeds.insert(feedId);
        // Stored even when no feed id was found; the feed is then 0. If an article id occurs
        // twice, the later entry's feed replaces the earlier one.
        ids.articleFeeds[articleId] = feedId;
        for (auto it = std::sregex_iterator(part.begin(), part.end(), keyword); it != std::sregex_iterator();
             ++it) {
            int32_t keywordId = 0;
            if (number((*it)[1].str(), keywordId))
                ids.keywords.insert(keywordId);
        }
    }
    return ids;
}

QString SelectionCaption(const QString &selection) {
    constexpr int kLongest = 40;
    const QString text = selection.simplified();
    // The ellipsis counts towards the limit: 40 characters stay whole, while 41 become the first
    // 39 plus the ellipsis.
    return text.size() <= kLongest ? text : text.left(kLongest - 1) + QChar(0x2026);
}

} // namespace linkprotocol

using namespace linkprotocol;

// The view becomes the QObject parent and so deletes this object with itself. State, host and
// engine are held by reference and must live at least as long.
TLinkProtocol::TLinkProtocol(TArticleView &view, TArticleViewState &state, IArticleViewHost &host,
                             kelpo::Tkelpo &engine)
    : QObject(&view), view_(view), state_(state), host_(host), engine_(engine) {
    TWebBrowserFix *browser = view_.WebBrowser1;
    popup_webbrowser = new QMenu(&view_);
    popup_webbrowser->setObjectName(QStringLiteral("popup_webbrowser"));
    // The page's own widget is made and remade by the browser: input is watched at the application.
    qApp->installEventFilter(this);
    connect(browser, &TWebBrowserFix::BeforeNavigate2, this, &TLinkProtocol::WebBrowser1BeforeNavigate2);
    connect(browser, &TWebBrowserFix::NewWindow2, this, &TLinkProtocol::WebBrowser1NewWindow2);
    // These connections belong to the page object the browser has now; another page object set
    // later would not carry them.
    connect(browser->page(), &QWebEnginePage::loadFinished, this,
            &TLinkProtocol::WebBrowser1DocumentComplete);
    connect(browser->page(), &QWebEnginePage::linkHovered, this, &TLinkProtocol::WebBrowser1StatusTextChange);
    connect(browser->page(), &QWebEnginePage::selectionChanged, this,
            &TLinkProtocol::WebBrowser1CommandStateChange);
    // A navigation can change the back and forward state without touching the selection, so it
    // triggers the same refresh.
    connect(browser->page(), &QWebEnginePage::urlChanged, this, [this] { WebBrowser1CommandStateChange(); });
}

bool TLinkProtocol::eventFilter(QObject *watched, QEvent *event) {
    const QEvent::Type type = event->type();
    // Only the end of a click or a key going down is noted. Each new one restarts the age, so the
    // latest input counts.
    if (type == QEvent::MouseButtonRelease || type == QEvent::KeyPress) {
        auto *widget = qobject_cast<QWidget *>(watched);
        // The widget that gets the input is usually a child of the browser, so descendants count
        // as well. Input elsewhere in the program does not.
        if (widget && (widget == view_.WebBrowser1 || view_.WebBrowser1->isAncestorOf(widget))) {
            inputPending_ = true;
            inputAge_.start();
        }
    }
    // The event is only observed here and goes on to its receiver.
    return QObject::eventFilter(watched, event);
}

// Link-clicked navigations also come from scripts; a command needs the user's own click or key, taken
// once and only shortly after it.
bool TLinkProtocol::takeUserInput() {
    constexpr qint64 kFreshMs = 3000;
    const bool fresh = inputPending_ && inputAge_.isValid() && inputAge_.elapsed() <= kFreshMs;
    // Cleared even when the input was too old, so one click can serve one command at most; a
    // second navigation without new input gets false.
    inputPending_ = false;
    return fresh;
}

std::string TLinkProtocol::setting(const std::string &key, const std::string &defaultValue) const {
    // Called from the browser's signals: a settings store that fails must not end the program there.
    try {
        kelpo::TConfiguration *c = engine_.Configuration.get();
        return c ? c->ReadString(key, defaultValue) : defaultValue;
    } catch (...) {
        return defaultValue;
    }
}

void TLinkProtocol::PageWritten(const std::string &file, const std::string &xml) {
    // The key is the absolute path, built in the same way as in shownPageIds; a relative path here
    // would never match the browser's address.
    const std::string key = QFileInfo(QString::fromStdString(file)).absoluteFilePath().toStdString();
    // A page written again gets new ids but keeps its place in the queue, so no key is queued
    // twice.
    if (!pages_.count(key))
        pageOrder_.push_back(key);
    pages_[key] = IdsOfDocument(xml);
    // Queue and map hold the same keys. When a seventeenth page arrives, the one queued first
    // leaves both.
    while (pageOrder_.size() > 16) {
        pages_.erase(pageOrder_.front());
        pageOrder_.pop_front();
    }
}

// The pointer leads into pages_ and is good only until PageWritten drops or rewrites that page.
// Code that continues later must copy the ids, as scrollnews does.
const TPageIds *TLinkProtocol::shownPageIds() const {
    const QUrl shown = view_.WebBrowser1->url();
    if (!shown.isLocalFile())
        return nullptr;
    const auto it = pages_.find(QFileInfo(shown.toLocalFile()).absoluteFilePath().toStdString());
    return it == pages_.end() ? nullptr : &it->second;
}

bool TLinkProtocol::fullLayout() const {
    return view_.layout_three && view_.layout_three->isChecked();
}

// Finds the list row behind an article of the page. The host returns its rows by list, so the row
// is copied into the caller's holder and the result points there; it is valid as long as the
// holder. Null sends the caller to the engine instead.
const TViewRow *TLinkProtocol::selectedRowOf(int32_t articleId, TViewRow &holder) const {
    if (fullLayout())
        return nullptr;
    const auto rows = host_.SelectedRows();
    // Only the first selected row is considered. Group rows and rows without an article are
    // refused before the id is read.
    if (rows.empty() || !rows.front().article || rows.front().group || rows.front().article->Id != articleId)
        return nullptr;
    holder = rows.front();
    return &holder;
}

void TLinkProtocol::AttachBrowserBar(QWidget *bar, TNyrvoButton *back, TNyrvoButton *open,
                                     TNyrvoButton *subscribe) {
    // The frame's bar takes the place of the view's own, so that every page the view shows hides it.
    if (bar && bar != view_.panel_browserbuttons) {
        // The old bar is deleted before its pointer is replaced. Passing the bar already in use
        // must skip this, or the live bar would be destroyed.
        delete view_.panel_browserbuttons;
        view_.panel_browserbuttons = bar;
    }
    NyrvoButton3 = back;
    NyrvoButton4 = open;
    NyrvoButton5 = subscribe;
    const std::pair<TNyrvoButton *, const char *> captions[] = {
        {back, "Back to feed"}, {open, "Open in browser"}, {subscribe, "Subscribe"}};
    // Any of the three buttons may be null; the null ones are passed over here and when
    // connecting.
    for (const auto &[button, caption] : captions)
        if (button)
            button->setCaption(QString::fromStdString(programText(caption)));
    // Call this once for a set of buttons: a second call with the same ones would add connections,
    // and one click would run its handler twice.
    if (back)
        connect(back, &TNyrvoButton::OnClick, this, &TLinkProtocol::NyrvoButton3Click);
    if (open)
        connect(open, &TNyrvoButton::OnClick, this, &TLinkProtocol::NyrvoButton4Click);
    if (subscribe) {
        connect(subscribe, &TNyrvoButton::OnClick, this, &TLinkProtocol::NyrvoButton5Click);
        // Stays hidden until showSubscribe gets a count above zero.
        subscribe->hide();
    }
}

void TLinkProtocol::showBrowserBar(bool shown) {
    if (view_.panel_browserbuttons)
        view_.panel_browserbuttons->setVisible(shown);
}

void TLinkProtocol::showSubscribe(int count) {
    if (!NyrvoButton5)
        return;
    // The count of announced feeds travels on the button itself; NyrvoButton5Click reads it back
    // and hands it to the host.
    NyrvoButton5->setProperty("Tag", count);
    NyrvoButton5->setVisible(count > 0);
    NyrvoButton5->update();
}

void TLinkProtocol::keepInForeground() {
    if (setting("KeepInForeground", "0") == "1")
        host_.KeepInForeground();
}

// ---- navigation

void TLinkProtocol::WebBrowser1BeforeNavigate2(const QUrl &url, bool topLevel,
                                               QWebEnginePage::NavigationType type, bool *cancel) {
    const std::string target = url.toString().toStdString();
    // Lower case is for the scheme test only. The host receives the address as written, since its
    // path may depend on case.
    const std::string lower = QString::fromStdString(target).toLower().toStdString();
    if (startsWith(lower, "feed:")) {
        *cancel = true;
        host_.OpenAddFeedBar(target);
        return;
    }
    // Without "ny:" a command link resolves against the page's folder, the cache.
    std::string command = target;
    if (url.isLocalFile()) {
        // The closing slash makes the match end at a folder boundary: with the cache at
        // "/a/cache", the file "/a/cache2/tag/7" is not taken for a command, while
        // "/a/cache/tag/7" becomes "tag/7".
        const std::string cache =
            QFileInfo(QString::fromStdString(view_.CacheFolder())).absoluteFilePath().toStdString() + "/";
        const std::string file = QFileInfo(url.toLocalFile()).absoluteFilePath().toStdString();
        if (startsWith(file, cache))
            command = file.substr(cache.size());
    }
    const TLink link = ParseLink(command);
    // Anything with the "ny" scheme is stopped, even when it holds no valid command, so the
    // browser never tries to load it.
    if (link.command != TCommand::None ||
        url.scheme().compare(QLatin1String("ny"), Qt::CaseInsensitive) == 0) {
        *cancel = true;
        // The input is taken before the other conditions are tested. A command refused because it
        // came from a frame or a redirect therefore uses up the click too.
        const bool byUser = takeUserInput();
        if (link.command != TCommand::None && byUser && topLevel &&
            type == QWebEnginePage::NavigationTypeLinkClicked)
            runCommand(link);
        return;
    }
    // From here on it is an ordinary navigation. The selection's menu is withdrawn, and
    // WebBrowser1CommandStateChange offers it again for a new selection.
    if (state_.FBrowserHost)
        state_.FBrowserHost->SetOwnMenu(false);
    // The rest concerns the main frame. A frame's content loads without being sent to the desktop
    // or changing the bar.
    if (!topLevel)
        return;
    // The view's state supplies the default when the setting is absent; it is turned into text
    // because settings are read as strings.
    const std::string defaultOpen = std::to_string(state_.FDefaultOpenLinkInDefaultBrowser);
    const std::string open = setting("openlinkindefaultbrowser", defaultOpen);
    // With "1" an outside page is cancelled here and opened on the desktop. With "0" it loads in
    // the view and the bar is shown. Any other value lets it load and leaves the bar alone.
    if (open == "1" && WebBrowserFix::IsOutsidePage(url)) {
        *cancel = true;
        keepInForeground();
        functions::OpenUrlWithDesktop(target);
        return;
    }
    if (open == "0") {
        // Only for a page that loads: a command or a "feed:" link leaves the bar as it is.
        showSubscribe(0);
        showBrowserBar(WebBrowserFix::IsOutsidePage(url));
    }
}

void TLinkProtocol::runCommand(const TLink &link) {
    // Each case checks its id against these before it calls the host. The order matters, since a
    // host call may open another page and so change or drop the ids.
    const TPageIds *ids = shownPageIds();
    if (!ids)
        return; // not one of the program's pages
    switch (link.command) {
    case TCommand::ToggleStar: {
        if (!ids->HasArticle(link.id))
            return;
        TViewRow holder;
        if (const TViewRow *row = selectedRowOf(link.id, holder)) {
            togglestar(*row);
            return;
        }
        try {
            // The article is not the selected row, so it is loaded by its id. No row is passed on,
            // and toggleFlag then skips the row's repaint.
            engine_.Articles->LoadById(link.id, true, "", 0);
            if (engine_.Articles->Count() > 0)
                toggleFlag(engine_.Articles->GetItem(0), nullptr);
        } catch (...) {
        }
        return;
    }
    case TCommand::ToggleRead:
        if (ids->HasArticle(link.id))
            toggleread(link.id);
        return;
    case TCommand::EditTags:
        if (!ids->HasArticle(link.id))
            return;
        // When the host reports an edit, the selected article is opened again so that its page is
        // built with the new tags. The full layout is not reopened here.
        if (host_.EditArticleTags(link.id) && !fullLayout()) {
            const auto rows = host_.SelectedRows();
            if (!rows.empty())
                view_.openarticle(rows.front());
        }
        return;
    case TCommand::Tag:
        if (!ids->keywords.count(link.id))
            return;
        host_.UnselectFeedNode();
        host_.showallitemsbytag(link.id);
        return;
    case TCommand::Feed:
        if (!ids->feeds.count(link.id))
            return;
        host_.UnselectFeedNode();
        host_.showallitemsfrom(link.id);
        return;
    case TCommand::None:
        return;
    }
}

void TLinkProtocol::WebBrowser1NewWindow2(const QUrl &url) {
    const std::string target = url.toString().toStdString();
    // No new window opens in the program: an address the desktop accepts is handed over, and the
    // rest is dropped.
    if (target.empty() || startsWith(target, "ny:") || !functions::IsDesktopAddress(target))
        return;
    keepInForeground();
    functions::OpenUrlWithDesktop(target);
}

void TLinkProtocol::WebBrowser1DocumentComplete(bool ok) {
    if (!ok)
        return; // a stopped navigation leaves the page, and its "Subscribe", as they were
    showSubscribe(0);
    const QUrl page = view_.WebBrowser1->url();
    if (!WebBrowserFix::IsOutsidePage(page))
        return; // the program's own pages announce no feeds
    // The HTML arrives later, perhaps after another page has loaded. The number marks this
    // request, so an answer to an older one can be told apart.
    const int run = ++discoveryRun_;
    QPointer<TLinkProtocol> guard(this);
    view_.WebBrowser1->page()->toHtml([this, guard, run, page](const QString &html) {
        // The guard comes first because the other tests read members. The address is compared as
        // well, since loading one of the program's own pages does not raise the run number.
        if (!guard || run != discoveryRun_ || view_.WebBrowser1->url() != page || html.isEmpty())
            return;
        kelpo::TStrings urls, titles;
        try {
            // Kept in a named variable because the view passed below refers to these bytes and
            // does not own them.
            const QByteArray bytes = html.toUtf8();
            kelpo::DiscoverFeedLinks(page.toString().toStdString(),
                                     std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                                     urls, titles);
            if (urls.empty())
                return;
            // One known feed is enough to keep the button hidden: a page announcing three feeds,
            // one of them already present, offers none.
            for (const std::string &u : urls)
                if (engine_.FindFeedByLink(u) >= 0)
                    return;
        } catch (...) {
            return;
        }
        showSubscribe(static_cast<int>(urls.size()));
    });
}

void TLinkProtocol::WebBrowser1StatusTextChange(const QString &text) {
    // Returning early leaves the previous status text standing; it does not clear it.
    if (text.contains(QLatin1String("nyrvo://")) || text.contains(QLatin1String("about:blank")))
        return;
    // Panel 1 shows plain text: "&" stays as it is, markup shows as written.
    host_.SetStatusText(text == QLatin1String("Done") ? std::string() : text.toStdString());
}

void TLinkProtocol::WebBrowser1CommandStateChange() {
    QWebEngineHistory *history = view_.WebBrowser1->history();
    state_.FCanGoBack = history->canGoBack();
    state_.FCanGoForward = history->canGoForward();
    const QString selection = view_.WebBrowser1->selectedText().trimmed();
    // Switched off first, so an empty selection ends with the menu off. It is switched on again
    // below, once the menu holds the item for this selection.
    if (state_.FBrowserHost)
        state_.FBrowserHost->SetOwnMenu(false);
    if (selection.isEmpty())
        return;
    const QString caption = QString::fromStdString(translatorClass::translatestring(
                                                       "000016B1762", "See all items containing \"%s\""))
                                .replace(QLatin1String("%s"), SelectionCaption(selection));
    // The caption may be shortened, but the search gets the whole trimmed selection. It is
    // captured by value because the selection can change before the item is chosen.
    const std::string phrase = selection.toStdString();
    auto *item = new QAction(caption, popup_webbrowser);
    connect(item, &QAction::triggered, this, [this, phrase] { host_.Button8Click(phrase); });
    // The menu keeps a single item for the selection. The new one goes in before the old one is
    // removed, and the old one is deleted later, from the event loop, in case it is still in use.
    const QList<QAction *> old = popup_webbrowser->actions();
    if (!old.isEmpty()) {
        popup_webbrowser->insertAction(old.front(), item);
        popup_webbrowser->removeAction(old.front());
        old.front()->deleteLater();
    } else {
        popup_webbrowser->addAction(item);
    }
    if (state_.FBrowserHost) {
        state_.FBrowserHost->SetPopupMenu(popup_webbrowser);
        state_.FBrowserHost->SetOwnMenu(true);
    }
}

// ---- the page in place

void TLinkProtocol::setClass(const QString &elementId, const QString &className) {
    QPointer<TLinkProtocol> guard(this);
    // Both values go in as escaped literals, so quotes in them cannot end the string. The script
    // returns false when the page lacks the element, and PageChanged is then not emitted.
    view_.WebBrowser1->RunScript(
        QStringLiteral("(function(){var e=document.getElementById(%1);if(!e)return false;"
                       "e.className=%2;return true;})()")
            .arg(jsString(elementId), jsString(className)),
        [guard, elementId](const QVariant &changed) {
            if (guard && changed.toBool())
                emit guard->PageChanged(elementId);
        });
}

void TLinkProtocol::setReadClass(int32_t articleId, bool read) {
    // The keyboard's " active" stays where it is.
    const QString id = QStringLiteral("article%1").arg(articleId);
    QPointer<TLinkProtocol> guard(this);
    // The whole class is rewritten and just "active" is carried over: "entry active" becomes
    // "entry read active" when read is true. The pattern matches whole words, so a class such as
    // "inactive" does not count.
    view_.WebBrowser1->RunScript(
        QStringLiteral("(function(){var e=document.getElementById(%1);if(!e)return false;"
                       "var a=/(^|\\s)active(\\s|$)/.test(e.className);"
                       "e.className=%2+(a?' active':'');return true;})()")
            .arg(jsString(id), jsString(read ? QStringLiteral("entry read") : QStringLiteral("entry"))),
        [guard, id](const QVariant &changed) {
            if (guard && changed.toBool())
                emit guard->PageChanged(id);
        });
}

// Switches the star. An unread article is marked read while the flag is written and unread again
// afterwards, with the count going down by one and up by one, so it ends as it began. The row may
// be null.
void TLinkProtocol::toggleFlag(kelpo::TArticleProperty *article, const TViewRow *row) {
    if (!article)
        return;
    const int32_t id = article->Id;
    const bool wasUnread = article->ReadStatus != kelpo::cmarkAsRead;
    // Remembers whether the read mark was really stored. Only then is there something to undo,
    // whether the flag was written, refused or threw.
    bool countedOut = false;
    bool flagged = false;
    try {
        if (wasUnread) {
            host_.SetTreesRepaint(false);
            if (article->SetReadStatus(kelpo::cmarkAsRead)) {
                countedOut = true;
                host_.update_unreadcount2({id}, {article->FeedId}, -1);
            }
        }
        const bool starred = article->Flag == kelpo::cFTRed; // 1 goes to 0, anything else to 1
        if (article->SetFlag(starred ? kelpo::cFTNoFlag : kelpo::cFTRed)) {
            flagged = true;
            setClass(QStringLiteral("star%1").arg(id),
                     starred ? QStringLiteral("unstarred") : QStringLiteral("starred"));
        }
    } catch (...) {
    }
    // Has its own try block so that a failure while setting the flag does not keep the unread
    // state from being restored.
    if (countedOut) {
        try {
            if (article->SetReadStatus(kelpo::cmarkasUnRead))
                host_.update_unreadcount2({id}, {article->FeedId}, 1);
        } catch (...) {
        }
    }
    // Uses the same condition as the call that stopped the repainting and stands outside the try
    // blocks, so the trees are repainted again after an exception too.
    if (wasUnread)
        host_.SetTreesRepaint(true);
    if (!flagged)
        return; // the store took nothing: the row, the page and the counts stay
    if (row)
        host_.RepaintRow(*row);
    // The rating model learns from the starred articles.
    if (host_.AttentionRatingOn())
        host_.ResetAttentionModel();
}

void TLinkProtocol::togglestar(const TViewRow &row) {
    // A group row has no star of its own and is ignored, as is a row without an article.
    if (row.article && !row.group)
        toggleFlag(row.article, &row);
}

void TLinkProtocol::toggleread(int32_t articleId) {
    TViewRow holder;
    // With the article selected, its own object is changed so that the row shows the new state.
    // Otherwise the change goes through the engine by id, further down.
    if (const TViewRow *row = selectedRowOf(articleId, holder)) {
        kelpo::TArticleProperty *article = row->article;
        const bool read = article->ReadStatus == kelpo::cmarkAsRead;
        bool changed = false;
        try {
            changed = article->SetReadStatus(read ? kelpo::cmarkasUnRead : kelpo::cmarkAsRead);
        } catch (...) {
        }
        // A refused or failed write ends here, before any count moves; label, tree and page would
        // otherwise disagree with the store.
        if (!changed)
            return;
        host_.RepaintRow(*row);
        // The variable holds the state before the change: a read article becomes unread and adds
        // one, so a label of 12 goes to 13; an unread one takes it to 11.
        host_.paint_unreadcount(host_.UnreadLabelCount() + (read ? 1 : -1));
        host_.update_unreadcount2({articleId}, {article->FeedId}, read ? 1 : -1);
        setReadClass(articleId, !read);
        return;
    }
    const TPageIds *ids = shownPageIds();
    // The row is not available on this route, so the feed comes from the page's ids, with 0 when
    // it is not known.
    const int32_t feedId = ids && ids->HasArticle(articleId) ? ids->articleFeeds.at(articleId) : 0;
    kelpo::TArticleReadStatus status = kelpo::cRSNoChange;
    if (!engine_.GetReadStatus(articleId, status) || status == kelpo::cRSNoChange)
        return;
    const bool read = status == kelpo::cmarkAsRead;
    bool changed = false;
    try {
        changed = engine_.SetReadStatus(articleId, read ? kelpo::cmarkasUnRead : kelpo::cmarkAsRead);
    } catch (...) {
    }
    if (!changed)
        return;
    host_.paint_unreadcount(host_.UnreadLabelCount() + (read ? 1 : -1));
    host_.update_unreadcount2({articleId}, {feedId}, read ? 1 : -1);
    setReadClass(articleId, !read);
}

void TLinkProtocol::markReadByEngine(int32_t articleId, int32_t feedId) {
    kelpo::TArticleReadStatus status = kelpo::cRSNoChange;
    // Only an unread article goes on, so walking over the same entry again does not lower the
    // count twice.
    if (!engine_.GetReadStatus(articleId, status) || status != kelpo::cmarkasUnRead)
        return;
    bool changed = false;
    try {
        changed = engine_.SetReadStatus(articleId, kelpo::cmarkAsRead);
    } catch (...) {
    }
    if (!changed)
        return;
    host_.paint_unreadcount(host_.UnreadLabelCount() - 1);
    host_.update_unreadcount2({articleId}, {feedId}, -1);
}

void TLinkProtocol::scrollnews(int direction, bool markRead) {
    const TPageIds *ids = shownPageIds();
    // A direction of zero has no meaning here, and without recorded ids no element could be
    // recognised as an entry.
    if (!ids || direction == 0)
        return;
    // Only the page's own entries: divs of feed content ("entry-content" and the like) are not walked.
    QJsonArray allowed;
    for (const auto &[id, feed] : ids->articleFeeds)
        allowed.append(QStringLiteral("article%1").arg(id));
    // The index reached by the last walk. A negative value makes the script look for the entry
    // already marked active; a property that was never set reads as 0.
    const int tag = view_.WebBrowser1->property("Tag").toInt();
    // Lists the allowed entries in document order, clears the current mark and activates the
    // neighbour. From index 2 of five, down gives 3 and up gives 1. With tag -1 and nothing
    // active, both directions give 0. At index 4, going down finds nothing: the entry is marked
    // again and index -1 is returned.
    const QString script =
        QStringLiteral(
            "(function(allowed,tag,d){"
            "var ok={};for(var i=0;i<allowed.length;i++)ok[allowed[i]]=1;"
            "var all=document.getElementsByTagName('div'),list=[];"
            "for(var i=0;i<all.length;i++){var e=all[i];"
            "if(ok.hasOwnProperty(e.id)&&(e.className||'').toUpperCase().indexOf('ENTRY')>=0)list.push(e);}"
            "function cls(e){return (e.className||'').trim();}"
            "function off(e){e.className=cls(e).replace(/(^|\\s)active(?=\\s|$)/g,' ').replace(/\\s+/g,' ')"
            ".trim();}"
            "function on(e){off(e);e.className=cls(e)+' active';}"
            "var cur=-1,start=0;"
            "if(tag<0){for(var i=0;i<list.length;i++){if(cls(list[i]).indexOf('active')>=0){cur=i;start=i;"
            "break;}}"
            "if((d>0||start>0)&&list[start])off(list[start]);}"
            "else{cur=tag;if(list[cur])off(list[cur]);}"
            "var found=-1;"
            "if(d>0){for(var i=Math.max(cur,0);i<list.length;i++){if(i>cur){found=i;break;}}}"
            "else{var c=cur<0?1:cur;for(var i=list.length-1;i>=0;i--){if(i<c){found=i;break;}}}"
            "if(found>=0){on(list[found]);list[found].scrollIntoView();"
            "return {index:found,id:list[found].id};}"
            "if(cur>=0&&list[cur]){on(list[cur]);return {index:-1,id:''};}"
            "if(d>0&&start>0&&list[start])on(list[start]);"
            "if(d<0&&list[0])on(list[0]);"
            "return {index:-1,id:''};"
            "})(%1,%2,%3)")
            .arg(QString::fromUtf8(QJsonDocument(allowed).toJson(QJsonDocument::Compact)))
            .arg(tag)
            .arg(direction > 0 ? 1 : -1);
    QPointer<TLinkProtocol> guard(this);
    // Copied because the script answers later, and by then PageWritten may have dropped the page
    // the pointer refers to.
    const TPageIds pageIds = *ids;
    view_.WebBrowser1->RunScript(script, [this, guard, markRead, direction, pageIds](const QVariant &v) {
        if (!guard)
            return;
        const QVariantMap result = v.toMap();
        const int index = result.value(QStringLiteral("index"), -1).toInt();
        const QString element = result.value(QStringLiteral("id")).toString();
        // No further entry, or no result from the script: the stored index stays, nothing is
        // marked read and no signal is sent.
        if (index < 0)
            return;
        view_.WebBrowser1->setProperty("Tag", index);
        int32_t articleId = 0;
        // The seven characters of "article" are cut off, so "article15" gives 15. Going up never
        // marks anything read, even when markRead is set.
        if (markRead && direction > 0 && element.startsWith(QLatin1String("article")) &&
            parseId(element.mid(7).toStdString(), articleId) && pageIds.HasArticle(articleId))
            markReadByEngine(articleId, pageIds.articleFeeds.at(articleId));
        emit PageChanged(element);
    });
}

// ---- the browser bar

void TLinkProtocol::NyrvoButton3Click() {
    try {
        // The full layout has the host refresh the article list; in the other layouts the first
        // selected row is opened again, which replaces the outside page.
        if (fullLayout()) {
            host_.action_refresharticlelist();
            return;
        }
        const auto rows = host_.SelectedRows();
        if (!rows.empty())
            view_.openarticle(rows.front());
    } catch (...) {
    }
}

void TLinkProtocol::NyrvoButton4Click() {
    const std::string address = view_.WebBrowser1->url().toString().toStdString();
    // An empty view or an internal "about:" page has no address worth handing to the desktop.
    if (!address.empty() && !startsWith(address, "about:"))
        functions::OpenUrlWithDesktop(address);
}

void TLinkProtocol::NyrvoButton5Click() {
    // The number that showSubscribe stored on the button, or 0 when no button was attached.
    const int tag = NyrvoButton5 ? NyrvoButton5->property("Tag").toInt() : 0;
    host_.NyrvoButton5Click(view_.WebBrowser1->url().toString().toStdString(), tag);
}
