/*
 * Turns articles into HTML pages and shows them in the embedded browser, together with the layout,
 * text size and mail commands around it. For an article or a filter, the engine builds XML,
 * TransformArticleXml runs it through the style sheet, the result is written to the cache folder,
 * and the browser loads that file. Style sheets, the last article document and the browser wrapper
 * live in the shared TArticleViewState, so LoadStyleSheets must run before pages can be made.
 * Event processing between these steps can change the selection, so it is checked again before
 * navigating. AttachLayout and AttachStatusBar supply the frame's widgets, which may be absent.
 */
#include "main/articleview.h"

#include <QMenu>

#include "UWBUIWrapper.h"
#include "WebBrowserFix.h"
#include "functions.h"
#include "kelpo.h"
#include "kelpo_ArticleXml.h"
#include "kelpo_Msg.h"
#include "main/linkprotocol.h"
#include "platform/html_content_cleaner.h"
#include "translatorClass.h"
#include "windows/form_sendemail_unit.h"
#include "windows/formengine.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineHistory>
#include <QWebEnginePage>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Handed to the engine for single articles, filter pages and mail alike, so that dates look the
// same in all three.
constexpr const char *kDateFormat = "hh:nn ddddd";

// A text of the program through the translator, by the id of its English text.
std::string programText(const std::string &english) {
    // The id is worked out from the English text, so rewording a text here can also change the id
    // under which it is looked up.
    return translatorClass::translatestring(TTranslator::TranslationId(english), english);
}

// Text without a match comes back unchanged, so a translation that lacks its %s still shows.
std::string replaceFirst(std::string text, const std::string &what, const std::string &with) {
    const size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
    return text;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replaceAll(std::string text, const std::string &what, const std::string &with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The whole text has to be a number: "200" gives 200, while "200px" uses three of its five
// characters and gives the fallback. Empty text and values too large for an int throw inside and
// end in the fallback as well.
int toInt(const std::string &text, int fallback) {
    try {
        size_t used = 0;
        const int v = std::stoi(text, &used);
        return used == text.size() ? v : fallback;
    } catch (...) {
        return fallback;
    }
}

// Milliseconds since the system started, as the tick count of the cache's page names.
unsigned long long tickCount() {
    // The monotonic clock does not jump when the system time is changed.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
           static_cast<unsigned long long>(ts.tv_nsec / 1000000);
}

// The page is written beside its name and renamed over it, owner-only.
void writeFileAtomically(const std::string &path, const std::string &bytes) {
    // The temporary file lies in the same folder, hence on the same file system, which lets the
    // rename replace an older page in one step. A reader sees the old page or the new one, not
    // half of one.
    const std::string temp = path + ".part";
    {
        std::FILE *f = std::fopen(temp.c_str(), "wb");
        if (!f)
            throw kelpo::Exception(std::string(std::strerror(errno)) + ": " + path);
        ::chmod(temp.c_str(), 0600);
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose comes first in the test, so the file is closed even after a short write. Its
        // result counts too, because buffered bytes may fail to reach the disk only at that point.
        if (std::fclose(f) != 0 || !ok) {
            std::remove(temp.c_str());
            throw kelpo::Exception(std::string("The file could not be written: ") + path);
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        std::remove(temp.c_str());
        throw kelpo::Exception(ec.message() + ": " + path);
    }
}

// Paints the 17-pixel icon of a layout: a small window whose filled part shows where the list
// sits. The pressed form adds a rounded blue background and a blue frame. Any kind other than 0 or
// 1 is drawn as Full.
QPixmap layoutImage(int kind, bool pressed) {
    QPixmap pm(17, 17);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor frame = pressed ? QColor(0x1a, 0x5f, 0xb4) : QColor(0x70, 0x75, 0x7a);
    if (pressed) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xd2, 0xe3, 0xfc));
        p.drawRoundedRect(QRectF(0, 0, 17, 17), 3, 3);
    }
    p.setPen(frame);
    p.setBrush(Qt::white);
    p.drawRect(2, 3, 12, 10);
    p.setBrush(frame);
    switch (kind) {
    case 0: // Classic: list on top
        p.drawRect(2, 3, 12, 3);
        break;
    case 1: // Wide: list on the left
        p.drawRect(2, 3, 4, 10);
        break;
    default: // Full: lines of one page
        p.setPen(frame);
        for (int y = 5; y <= 11; y += 2)
            p.drawLine(4, y, 12, y);
        break;
    }
    return pm;
}

// The letter takes the left 12 pixels and its sign the upper right corner. The letter is 14 pixels
// high for larger and 10 for smaller; the sign is 10 in both.
QPixmap fontImage(bool larger) {
    QPixmap pm(17, 17);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(larger ? 14 : 10);
    p.setFont(f);
    p.setPen(QColor(0x3c, 0x40, 0x43));
    p.drawText(QRect(0, 0, 12, 17), Qt::AlignCenter, QStringLiteral("A"));
    f.setPixelSize(10);
    p.setFont(f);
    p.drawText(QRect(10, 0, 7, 10), Qt::AlignCenter, larger ? QStringLiteral("+") : QStringLiteral("-"));
    return pm;
}

// A plain label serves as a button here. It has no click signal, so a caller that wants clicks
// must install an event filter on it.
QLabel *imageLabel(QWidget *parent, const QPixmap &pm, const QString &tip) {
    auto *l = new QLabel(parent);
    l->setFixedSize(17, 17);
    l->setPixmap(pm);
    l->setToolTip(tip);
    l->setCursor(Qt::PointingHandCursor);
    return l;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Free functions

namespace articleview {

std::string StylesheetFolder(const std::string &programFolder) {
    return programFolder + "/stylesheet";
}

// Gives a path with forward slashes that ends in a slash: "a\b" becomes "a/b/", and "a/b/" stays
// as it is. An empty folder becomes "/".
std::string BaseFolder(const std::string &programFolder) {
    std::string base = replaceAll(programFolder, "\\", "/");
    if (base.empty() || base.back() != '/')
        base += '/';
    return base;
}

namespace {
// Returns null when the sheet does not compile and puts path, line and reason into why. On success
// why is left untouched, so the caller has to clear it beforehand.
std::unique_ptr<platform::xslt::Stylesheet>
compileSheet(const std::string &path, const std::string &folder,
             const std::function<void(const std::string &)> &showError, std::string &why) {
    const std::string bytes = functions::ReadXslFile(path, showError);
    platform::xslt::Error error;
    auto sheet = platform::xslt::Stylesheet::Compile(bytes, path, folder, error);
    if (!sheet)
        why = path + ": line " + std::to_string(error.line) + ": " + error.reason;
    return sheet;
}
} // namespace

void LoadStyleSheets(TArticleViewState &state, const std::function<void(const std::string &)> &showError) {
    const std::string folder = StylesheetFolder(state.ProgramFolder);
    const std::string custom = folder + "/custom.xsl";
    // A custom.xsl in the folder replaces the supplied atom.xsl entirely; the two are not merged.
    const std::string article = fs::exists(custom) ? custom : folder + "/atom.xsl";
    // Cleared first, or the error of an earlier load would outlive a successful one.
    state.FArticleXslError.clear();
    state.FArticleXsl = compileSheet(article, folder, showError, state.FArticleXslError);
    // The reason for a failed mail sheet is dropped, because Emailarticle1Click falls back to the
    // article sheet when FEmailXsl is null.
    std::string ignored;
    const std::string email = folder + "/emailstyle.xsl";
    state.FEmailXsl = fs::exists(email) ? compileSheet(email, folder, showError, ignored) : nullptr;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a<b&c"
// becomes "a&lt;b&amp;c". Bytes of UTF-8 letters pass through unchanged.
std::string EscapeHtml(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string TransformArticleXml(const platform::xslt::Stylesheet *sheet, const std::string &sheetError,
                                const std::string &xml, platform::xslt::InputDocument &document) {
    // The parsed document goes back to the caller, which can read its parse error afterwards
    // through AddParserError. It is filled even when the missing sheet makes the next step throw.
    document = platform::xslt::InputDocument::Parse(xml);
    if (!sheet)
        throw kelpo::Exception(sheetError.empty() ? std::string("No style sheet") : sheetError);
    // The HTML inside content elements is rewritten before the transformation, so the sheet copies
    // the rewritten text into the page. Run after Transform, this would have no effect on the
    // page.
    document.RewriteText(kelpo::cAtomNamespace, "content",
                         [](std::string_view html) { return platform::html::CleanContent(html); });
    std::string page, reason;
    if (!sheet->Transform(document, page, reason))
        throw kelpo::Exception(reason);
    // The page is stored as UTF-8, so a UTF-16 label in the sheet's output has to be changed, or
    // the browser would decode the file wrongly.
    return replaceFirst(std::move(page), "charset=UTF-16", "charset=UTF-8");
}

void AddParserError(const platform::xslt::InputDocument &document, std::string &page) {
    const auto &error = document.parseError();
    if (!error)
        return;
    // The reason is escaped because it can quote characters of the article, which would otherwise
    // be read as markup.
    const std::string block = "<BR>Parser error ----------<BR>Line:" + std::to_string(error.line) +
                              "<BR>Reason:" + EscapeHtml(error.reason) + "<BR>";
    // The block goes in front of the first closing html tag, or at the end of a page that has
    // none.
    const size_t at = page.find("</html>");
    if (at == std::string::npos)
        page += block;
    else
        page.insert(at, block);
}

} // namespace articleview

// ---------------------------------------------------------------------------------------------
// TArticleView

TArticleView::TArticleView(TArticleViewState &state, IArticleViewHost &host, kelpo::Tkelpo &engine,
                           QWidget *parent)
    : QWidget(parent), state_(state), host_(host), engine_(engine) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    panel_browserbuttons = new QWidget(this);
    panel_browserbuttons->setObjectName(QStringLiteral("panel_browserbuttons"));
    panel_browserbuttons->hide();
    layout->addWidget(panel_browserbuttons);
    WebBrowser1 = new TWebBrowserFix(this);
    WebBrowser1->setObjectName(QStringLiteral("WebBrowser1"));
    // Starts at 0; RenderFilterPage sets it to -1 when a filter page is shown.
    WebBrowser1->setProperty("Tag", 0);
    WebBrowser1->SetDownloadOptions(WebBrowserFix::MainWindowDownloadOptions());
    WebBrowser1->SetfpExceptions(false);
    layout->addWidget(WebBrowser1, 1);
    // Names the two local folders pages draw on: the cache they are written to and the program
    // folder used as their base.
    WebBrowser1->SetLocalRoots({CacheFolder(), state_.ProgramFolder});
    // An existing wrapper is kept. The destructor compares browsers before it drops one, so a
    // wrapper made for another browser survives this view.
    if (!state_.FBrowserHost)
        state_.FBrowserHost = std::make_unique<TWBUIWrapper>(WebBrowser1);
    Links = new TLinkProtocol(*this, state_, host_, engine_);
    // The view's history forgets the program's own pages: going back never leads to a stale page.
    connect(WebBrowser1->page(), &QWebEnginePage::loadFinished, this, [this](bool) {
        if (!WebBrowserFix::IsOutsidePage(WebBrowser1->url()))
            WebBrowser1->history()->clear();
    });

    Viewmode1 = new QAction(QString::fromStdString(programText("View layout")), this);
    // The data is a marker for switchview, not the current layout: 0 means that the list has to be
    // filled on the way to Classic or Wide. It is 0 at the start and after Full.
    Viewmode1->setData(0);
    layoutGroup_ = new QActionGroup(this);
    // The tag is the layout number that switchview stores as "viewmode" and uses to pick images.
    // The addresses of the members let one loop create all three actions.
    const struct {
        QAction **action;
        const char *caption;
        int tag;
        Qt::Key key;
    } items[] = {{&layout_one, "Classic", 0, Qt::Key_1},
                 {&layout_two, "Wide", 1, Qt::Key_2},
                 {&layout_three, "Full", 2, Qt::Key_3}};
    for (const auto &item : items) {
        *item.action = new QAction(QString::fromStdString(programText(item.caption)), this);
        (*item.action)->setCheckable(true);
        (*item.action)->setData(item.tag);
        (*item.action)->setShortcut(QKeySequence(Qt::ALT | item.key));
        layoutGroup_->addAction(*item.action);
        // Copied out of the table because the lambda outlives it: the table is gone when the
        // constructor returns.
        QAction *a = *item.action;
        connect(a, &QAction::triggered, this, [this, a] { switchview(a); });
    }
    Emailarticle1 = new QAction(QString::fromStdString(programText("Email article")), this);
    connect(Emailarticle1, &QAction::triggered, this, [this] { Emailarticle1Click(); });

    // Images of the layouts: Classic 0/1, Wide 2/3, Full 4/5 (normal/pressed).
    for (int kind = 0; kind < 3; ++kind) {
        imagelist_viewbuttons.push_back(layoutImage(kind, false));
        imagelist_viewbuttons.push_back(layoutImage(kind, true));
    }
    // Hidden children until the frame's status bar takes them.
    statuspanel2 = new QWidget(this);
    statuspanel2->setFixedSize(90, 22);
    statuspanel2->hide();
    statuspanel3 = new QWidget(this);
    statuspanel3->setFixedSize(65, 22);
    statuspanel3->hide();
    img_openenclosures =
        imageLabel(statuspanel2, QPixmap(), QString::fromStdString(programText("Open enclosures")));
    img_openenclosures->hide(); // the enclosure commands show it
    img_font_smaller =
        imageLabel(statuspanel2, fontImage(false), QString::fromStdString(programText("Smaller text")));
    img_font_larger =
        imageLabel(statuspanel2, fontImage(true), QString::fromStdString(programText("Larger text")));
    img_v1 = imageLabel(statuspanel3, imagelist_viewbuttons[0], layout_one->text());
    img_v2 = imageLabel(statuspanel3, imagelist_viewbuttons[2], layout_two->text());
    img_v3 = imageLabel(statuspanel3, imagelist_viewbuttons[4], layout_three->text());
    // Routes mouse releases on these labels to eventFilter, which turns them into commands. The
    // enclosure label is left out here.
    for (QLabel *l : {img_font_smaller, img_font_larger, img_v1, img_v2, img_v3})
        l->installEventFilter(this);
    place_searchbox();
}

// The shared state is only referenced here, so its wrapper must not keep pointing at a browser
// that goes away with this view. The browser still exists at this point, as child widgets are
// deleted later, in the base destructor.
TArticleView::~TArticleView() {
    // The host wrapper serves this browser only.
    if (state_.FBrowserHost && state_.FBrowserHost->Browser() == WebBrowser1)
        state_.FBrowserHost.reset();
}

// May be null. setting then answers with the default and writeSetting drops the value, so callers
// need no check of their own.
kelpo::TConfiguration *TArticleView::configuration() const {
    return engine_.Configuration.get();
}

std::string TArticleView::setting(const std::string &key, const std::string &defaultValue) const {
    kelpo::TConfiguration *c = configuration();
    return c ? c->ReadString(key, defaultValue) : defaultValue;
}

void TArticleView::writeSetting(const std::string &key, const std::string &value) {
    if (kelpo::TConfiguration *c = configuration())
        c->WriteString(key, value);
}

// ---- cache

std::string TArticleView::CacheFolder() const {
    return state_.DataFolder + "/cache";
}

// Makes sure the folder exists and returns a name; the file itself is not created. An article id
// gives a fixed name, so opening the article again replaces its page. Id 0 gives a name from the
// tick count for pages that belong to no single article.
std::string TArticleView::generateTempFile(int32_t articleId) {
    const std::string folder = CacheFolder();
    if (!kelpo::ForceOwnerOnlyDirectories(folder))
        throw kelpo::Exception("Cannot create the folder " + folder);
    if (articleId != 0)
        return folder + "/article" + std::to_string(articleId) + ".htm";
    char hex[32];
    // Eleven hex digits, zero-filled: a tick count of 255 gives 000000000FF.
    std::snprintf(hex, sizeof hex, "%011llX", tickCount() & 0xFFFFFFFFFFFull);
    return folder + "/~feed" + hex + ".htm";
}

// Counts the files actually removed. Folders are left alone, a file that cannot be deleted is
// passed over, and a missing cache folder gives 0, since errors go into the error codes.
int TArticleView::deleteCache() {
    int count = 0;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(CacheFolder(), ec)) {
        std::error_code removeError;
        if (!entry.is_directory(removeError) && fs::remove(entry.path(), removeError))
            ++count;
    }
    return count;
}

// ---- pages

bool TArticleView::isFirstSelected(const TViewRow &row) const {
    // Compares keys with a freshly read selection, because the user may have moved on while events
    // were processed.
    const auto rows = host_.SelectedRows();
    return !rows.empty() && rows.front().key == row.key;
}

void TArticleView::navigateToFile(const std::string &file) {
    // Raised before the load, so the count is already right when the browser reports back.
    ++ownNavigations_;
    WebBrowser1->load(QUrl::fromLocalFile(QString::fromStdString(file)));
}

void TArticleView::addErrorInformationAtEnd(std::string &page) const {
    // The error block is an extra. If adding it fails, the page is still shown without it.
    try {
        articleview::AddParserError(state_.FArticleDocument, page);
    } catch (...) {
    }
}

// Shows the first selected row. The row passed in has one use: it must still be the first selected
// one when the page is ready, or the browser is left as it is. Failures end up as text in the
// browser, not as a message box.
void TArticleView::openarticle(const TViewRow &row) {
    if (host_.Closing())
        return;
    // Reset before any events are processed, so a cancellation that arrives during this call is
    // the one seen before navigating.
    state_.FNavigationCancelled = false;
    const auto rows = host_.SelectedRows();
    if (rows.empty())
        return;
    try {
        host_.AnimateTrayIcon(0);
        const TViewRow first = rows.front();
        // Group rows and rows without an article get a blank page.
        if (!first.article || first.group) {
            WB_LoadHTML(WebBrowser1, " ");
            return;
        }
        kelpo::TArticleProperty *article = first.article;
        const int32_t id = article->Id;
        std::string file, xml;
        // Without a valid id nothing is marked or built, and the "No article" exception below ends
        // the call.
        if (id > 0) {
            // A failed write moves nothing: the row, the label and the counts follow the store.
            if (setting("markreadthenselected", "1") == "1" && article->ReadStatus != kelpo::cmarkAsRead &&
                article->SetReadStatus(kelpo::cmarkAsRead)) {
                // Reached when the article was unread and the store accepted the change, so the
                // label and the tree each go down by one. An article that was already read does
                // not lower them a second time.
                host_.RepaintRow(first);
                host_.paint_unreadcount(host_.UnreadLabelCount() - 1);
                host_.update_unreadcount2({id}, {article->FeedId}, -1);
            }
            engine_.BuildArticleXml(id, state_.FRtlSupport, articleview::BaseFolder(state_.ProgramFolder),
                                    kDateFormat, xml);
        }
        // The inner block puts "Error writing to cache : " in front of failures from here on,
        // which tells them apart from errors in building the XML.
        try {
            if (id <= 0)
                throw kelpo::Exception("No article");
            file = generateTempFile(id);
            std::string page = articleview::TransformArticleXml(
                state_.FArticleXsl.get(), state_.FArticleXslError, xml, state_.FArticleDocument);
            addErrorInformationAtEnd(page);
            writeFileAtomically(file, page);
            // The link handler learns of the file and its XML before the browser can ask for the
            // page.
            Links->PageWritten(file, xml);
        } catch (const std::exception &e) {
            throw kelpo::Exception(std::string("Error writing to cache : ") + e.what());
        }
        // Lets waiting clicks and key presses take effect. When the user moves quickly through the
        // list, an outdated page is then not loaded.
        QCoreApplication::processEvents();
        if (isFirstSelected(row) && !state_.FNavigationCancelled)
            navigateToFile(file);
        QCoreApplication::processEvents();
        if (state_.FBrowserHost)
            state_.FBrowserHost->SetOwnMenu(false);
    } catch (const std::exception &e) {
        // The message is escaped, since it may contain markup characters from the article or a
        // path.
        WB_LoadHTML(WebBrowser1, "Error: " + articleview::EscapeHtml(e.what()));
    }
}

// Returns true when navigation to the page was started, and false when it was overtaken or failed.
// The fill stamp is read at the start and compared after each round of event processing: if it was
// 7 and is now 8, another fill has begun and this one gives way.
bool TArticleView::RenderFilterPage(kelpo::TFilter *filter) {
    // An unreadable setting counts as 100, like a missing one.
    const int limit = toInt(setting("webviewcount", "100"), 100);
    const int stamp = host_.FillStamp();
    std::string xml;
    engine_.BuildFilterXml(filter, static_cast<int16_t>(state_.FRtlSupport), limit, 0,
                           "articles.created desc", articleview::BaseFolder(state_.ProgramFolder),
                           kDateFormat, "", xml);
    host_.SetStatusText(formengine::FormatNumber(
                            QString::fromStdString(programText("Limiting output to %d articles.")), limit)
                            .toStdString());
    QCoreApplication::processEvents();
    if (host_.FillStamp() != stamp)
        return false; // a newer fill started meanwhile
    std::string file;
    try {
        // A local document, so the last opened article's document in the shared state is not
        // overwritten.
        platform::xslt::InputDocument document;
        const std::string page = articleview::TransformArticleXml(state_.FArticleXsl.get(),
                                                                  state_.FArticleXslError, xml, document);
        // Id 0 asks for a tick-based name, so article pages in the cache are not touched.
        file = generateTempFile(0);
        writeFileAtomically(file, page);
        Links->PageWritten(file, xml);
    } catch (const std::exception &e) {
        host_.ShowMessage(replaceFirst(programText("Error writing to cache : %s"), "%s", e.what()));
        return false;
    }
    QCoreApplication::processEvents();
    if (host_.FillStamp() != stamp)
        return false;
    // Marks the browser as showing a filter page; the mark is set once the page is certain to be
    // loaded.
    WebBrowser1->setProperty("Tag", -1);
    navigateToFile(file);
    return true;
}

// Shows a short literal text, such as a blank or an error, without a cache file. The browser
// buttons are hidden even when no browser is given. Callers must escape text that is not meant as
// markup.
void TArticleView::WB_LoadHTML(TWebBrowserFix *browser, const std::string &html) {
    panel_browserbuttons->hide();
    if (!browser)
        return;
    try {
        // Literal pages get the cache folder as their base, so that they load what a cached page may.
        const QUrl base = QUrl::fromLocalFile(QString::fromStdString(CacheFolder() + "/"));
        browser->setHtml(
            html.empty() ? QString() : QString::fromUtf8(html.data(), static_cast<int>(html.size())), base);
        // The browser may be gone by the time the load ends; the guarded pointer then reads as
        // null and the script is skipped.
        QPointer<TWebBrowserFix> guard(browser);
        // The handler disconnects itself after the first load. Its handle exists only once connect
        // has returned, so both sides share it on the heap.
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection =
            connect(browser->page(), &QWebEnginePage::loadFinished, this, [this, guard, connection](bool) {
                disconnect(*connection);
                if (!guard)
                    return;
                // The script returns the text of the last style sheet that has no address of its
                // own, meaning one written into the page. Without such a sheet it returns null and
                // FPageCss keeps its value.
                guard->RunScript(
                    QStringLiteral("(function(){var t=null;for(var i=0;i<document.styleSheets.length;i++){"
                                   "var s=document.styleSheets[i];if(!s.href||!s.href.trim()){"
                                   "t=s.ownerNode?s.ownerNode.textContent:'';}}return t;})()"),
                    [this](const QVariant &v) {
                        if (!v.isNull())
                            state_.FPageCss = v.toString().toStdString();
                    });
            });
    } catch (const std::exception &e) {
        host_.ShowMessage(std::string("IE error ") + e.what());
    }
}

// ---- layouts

void TArticleView::AttachLayout(QSplitter *splitter1, QSplitter *splitter2, QWidget *listPane) {
    // The list pane has to be the first child of the second splitter: Splitter2Moved saves the
    // front size as the list's, and switchview sets it the same way. Null pointers are accepted
    // and switch the matching feature off.
    splitter1_ = splitter1;
    splitter2_ = splitter2;
    listPane_ = listPane;
    if (splitter1_)
        connect(splitter1_, &QSplitter::splitterMoved, this, [this] { Splitter1Moved(); });
    if (splitter2_)
        connect(splitter2_, &QSplitter::splitterMoved, this, [this] { Splitter2Moved(); });
}

void TArticleView::AttachStatusBar(QStatusBar *bar, QLabel *panel1) {
    statusBar_ = bar;
    panel1_ = panel1;
    if (panel1_)
        panel1_->setTextFormat(Qt::PlainText); // link texts from pages show as written
    if (bar) {
        // The bar takes over both panels from this view. They were hidden in the constructor, so
        // they have to be shown explicitly.
        bar->addPermanentWidget(statuspanel2);
        bar->addPermanentWidget(statuspanel3);
        statuspanel2->show();
        statuspanel3->show();
        bar->installEventFilter(this);
    }
    place_searchbox();
}

void TArticleView::paintLayoutImages(int layout) {
    // One row per layout, one column per label, with indexes into imagelist_viewbuttons. Odd
    // indexes are pressed images: row 1 is 0, 3, 4, so Wide is pressed and the other two are
    // normal.
    static const int images[3][3] = {{1, 2, 4}, {0, 3, 4}, {0, 2, 5}};
    if (layout < 0 || layout > 2)
        return;
    img_v1->setPixmap(imagelist_viewbuttons[images[layout][0]]);
    img_v2->setPixmap(imagelist_viewbuttons[images[layout][1]]);
    img_v3->setPixmap(imagelist_viewbuttons[images[layout][2]]);
}

// Needed just once, while the browser has no address yet. It runs a nested event loop, so other
// events are handled during the wait.
void TArticleView::waitForBlankPage() {
    if (!WebBrowser1->url().isEmpty())
        return;
    // Bounded: a browser that never finishes the blank page costs five seconds, not the program.
    QEventLoop loop;
    // Covers a load that finishes inside load itself: quitting a loop that is not running yet has
    // no effect, and exec would then wait for the timer.
    bool done = false;
    auto c = connect(WebBrowser1->page(), &QWebEnginePage::loadFinished, &loop, [&](bool) {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    WebBrowser1->load(QUrl(QStringLiteral("about:blank")));
    if (!done)
        loop.exec();
    disconnect(c);
}

// Applies the checked layout and saves it. Classic and Wide share the list and differ in the
// splitter's direction, while Full hides the list and has the host fill the view. Full to Wide
// finds marker 0, refills and stores 2; Wide to Classic then finds 2 and just turns the splitter.
void TArticleView::switchview(QObject *sender) {
    if (auto *item = qobject_cast<QAction *>(sender))
        item->setChecked(true);
    const int marker = Viewmode1->data().toInt();
    // With nothing checked, Classic is taken.
    QAction *checked = layout_three->isChecked() ? layout_three
                       : layout_two->isChecked() ? layout_two
                                                 : layout_one;
    if (!checked->isChecked())
        checked->setChecked(true);
    const int layout = checked->data().toInt();
    writeSetting("viewmode", std::to_string(layout));
    paintLayoutImages(layout);
    waitForBlankPage();
    const bool fromFull = marker == 0;
    if (layout == 0 || layout == 1) {
        if (fromFull) {
            // A failed refill does not stop the change of layout; the list is still shown below.
            try {
                host_.fillview(true);
            } catch (...) {
            }
            WB_LoadHTML(WebBrowser1, " ");
        }
        if (splitter2_ && listPane_) {
            // A vertical splitter stacks the list above the page, a horizontal one puts it to the
            // left. Height and width are stored separately, so either layout gets its own size
            // back.
            splitter2_->setOrientation(layout == 0 ? Qt::Vertical : Qt::Horizontal);
            listPane_->show();
            splitter2_->handle(1)->show();
            int size = layout == 0 ? toInt(setting("articlepanelheight", "200"), 200)
                                   : toInt(setting("articlepanelwidth", "400"), 400);
            if (size <= 0)
                size = layout == 0 ? 200 : 400;
            // The page gets what the list leaves: a height of 700 and a saved 200 give 200 and
            // 500. At least 1 is kept for the page when the saved size exceeds the space.
            const int total = layout == 0 ? splitter2_->height() : splitter2_->width();
            splitter2_->setSizes({size, std::max(1, total - size)});
        }
    } else {
        if (listPane_)
            listPane_->hide();
        host_.fillview(true);
    }
    // Records what the next call has to know: 1 after Classic, 2 after Wide, and 0 after Full,
    // which calls for a refill.
    Viewmode1->setData(layout == 0 ? 1 : layout == 1 ? 2 : 0);
}

void TArticleView::viewchangebuttonclick(QObject *sender) {
    QAction *item = sender == img_v1   ? layout_one
                    : sender == img_v2 ? layout_two
                    : sender == img_v3 ? layout_three
                                       : nullptr;
    if (!item)
        return;
    // A click on the current layout is ignored, which saves a rebuild. Checking an action from
    // code does not emit triggered, so switchview is called by hand.
    if (!item->isChecked()) {
        item->setChecked(true);
        switchview(item);
    }
}

// Moves the text size one step within 0 to 4 and does nothing at either end.
void TArticleView::changetextsize(QObject *sender) {
    const int current = functions::GetIEFontSize([this](const std::string &m) { host_.ShowMessage(m); });
    const bool larger = sender == img_font_larger;
    if ((!larger && current <= 0) || (larger && current >= 4))
        return;
    const int next = current + (larger ? 1 : -1);
    // Page and tree are changed in separate blocks, so a failure in one is reported and the other
    // is still tried.
    try {
        WebBrowser1->ExecZoom(next);
    } catch (const std::exception &e) {
        host_.ShowMessage(programText("Problem changing font size #1. ") + e.what());
    }
    // Indexed by the new size, which must lie in 0 to 4. Going from 2 to 3 gives the tree +1, and
    // the last step to 4 gives +3.
    static const int deltas[5] = {-2, -1, 0, 1, 3};
    try {
        host_.SetTreeFontSizes(deltas[next]);
    } catch (const std::exception &e) {
        host_.ShowMessage(programText("Problem changing font size #2. ") + e.what());
    }
}

void TArticleView::place_searchbox() {
    // 155 equals the fixed widths of the two panels on the right, 90 and 65, so the text cannot
    // push them out.
    if (statusBar_ && panel1_)
        // A cap, not a fixed width: a fixed one would make the bar ask for more room at every resize.
        panel1_->setMaximumWidth(std::max(0, statusBar_->contentsRect().width() - 155));
    // With a width of 90 the three labels start at 15, 46 and 65, counted from the right edge.
    const int right = statuspanel2->width();
    img_openenclosures->move(right - 75, 3);
    img_font_smaller->move(right - 44, 3);
    img_font_larger->move(right - 25, 3);
    img_v1->move(4, 3);
    img_v2->move(23, 3);
    img_v3->move(42, 3);
}

void TArticleView::Splitter1Moved() {
    if (splitter1_ && !splitter1_->sizes().isEmpty())
        writeSetting("treewidth", std::to_string(splitter1_->sizes().front()));
}

// While the list is hidden in Full its size says nothing about the user's choice, so nothing is
// saved.
void TArticleView::Splitter2Moved() {
    if (!splitter2_ || !listPane_ || splitter2_->sizes().isEmpty() || !listPane_->isVisible())
        return;
    const int size = splitter2_->sizes().front();
    // The orientation decides which setting is meant. A height of 0 is saved as 200; a width of 0
    // is saved as it is, and switchview reads it back as 400.
    if (splitter2_->orientation() == Qt::Vertical)
        writeSetting("articlepanelheight", std::to_string(size > 0 ? size : 200));
    else
        writeSetting("articlepanelwidth", std::to_string(size));
}

// The event type is tested before the cast, which is valid for mouse events alone. Clicks on the
// labels are used up here, while a resize of the status bar is passed on after the layout is
// adjusted.
bool TArticleView::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        if (watched == img_font_smaller || watched == img_font_larger) {
            changetextsize(watched);
            return true;
        }
        if (watched == img_v1 || watched == img_v2 || watched == img_v3) {
            viewchangebuttonclick(watched);
            return true;
        }
    }
    if (watched == statusBar_ && event->type() == QEvent::Resize)
        place_searchbox();
    return QWidget::eventFilter(watched, event);
}

void TArticleView::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place_searchbox();
}

// ---- mail

void TArticleView::Emailarticle1Click() {
    // The form is created first but not shown; the early returns below simply discard it.
    Tform_sendemail form(window(), TFormEngine{translatorClass::MainTranslator(), configuration()});
    for (const std::string &r : state_.FRecipients)
        form.edit_emailrecipients->addItem(QString::fromStdString(r));
    const auto rows = host_.SelectedRows();
    if (rows.empty())
        return;
    const std::string senderName = setting("sendername", "");
    const std::string senderEmail = setting("senderemail", "");
    const std::string server = setting("smtpserver", "");
    const std::string user = setting("smtpusername", "");
    const std::string password = setting("smtppassword", "");
    // A missing port means 25. Text that is no number becomes 0 and is caught by the check below.
    const int port = toInt(setting("smtpport", "25"), 0);
    if (senderName.empty() || senderEmail.empty() || server.empty() || port <= 0) {
        host_.ShowMessage(
            translatorClass::translatestring("0000B6D4F64", "Please configure mail sending options first"));
        return;
    }
    std::string body, subject;
    int added = 0;
    try {
        // Falls back to the article sheet when no mail sheet was loaded.
        const platform::xslt::Stylesheet *sheet =
            state_.FEmailXsl ? state_.FEmailXsl.get() : state_.FArticleXsl.get();
        for (const TViewRow &row : rows) {
            if (!row.article || row.group)
                continue;
            std::string xml;
            engine_.BuildArticleXml(row.article->Id, state_.FRtlSupport, "", kDateFormat, xml);
            platform::xslt::InputDocument document;
            // The pages of all selected articles are joined into one body. One failing article
            // stops the mail before the dialog appears.
            body += articleview::TransformArticleXml(sheet, state_.FArticleXslError, xml, document);
            // Overwritten on each pass, so it holds the last title. This is the final subject for
            // a single article; for several it is replaced below.
            subject = kelpo::ResolveReferencesOnce(row.article->Title, "");
            ++added;
        }
    } catch (const std::exception &e) {
        host_.ShowMessage(e.what());
        return;
    }
    if (added > 1)
        subject = replaceFirst(translatorClass::translatestring("00006F73063", "Articles from %s"), "%s",
                               state_.FProductName);
    form.edit_subject->setText(QString::fromStdString(subject));
    // With nothing but group rows selected, the first test already ends the call and the dialog
    // does not open.
    if (added == 0 || form.exec() != mrOk)
        return;
    // Gives the closed dialog a chance to disappear from the screen before the mail is sent.
    QCoreApplication::processEvents();
    const std::string recipient =
        formengine::TrimBlanks(form.edit_emailrecipients->currentText()).toStdString();
    try {
        engine_.SendMail(recipient, senderName, senderEmail, form.edit_subject->text().toStdString(), body,
                         true, server, port, user, password, nullptr, "utf-8");
    } catch (const std::exception &e) {
        host_.ShowMessage(e.what());
        return;
    }
    // Reached after SendMail returned without throwing. The address is offered again next time and
    // is listed once.
    if (std::find(state_.FRecipients.begin(), state_.FRecipients.end(), recipient) ==
        state_.FRecipients.end())
        state_.FRecipients.push_back(recipient);
}
