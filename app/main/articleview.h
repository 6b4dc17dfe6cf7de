// The article view: the browser pane that shows the selected article, or the articles of the shown
// feed in the Full layout, as pages made from the engine's article XML by the style sheet and written
// to the cache folder; the three layouts, the text size, the status-bar images and mailing articles.
//
// Pipeline of a page: article XML -> parsed -> feed content cleaned (platform/html_content_cleaner) ->
// transformed by the sheet -> one file in <data folder>/cache/ -> navigated to. The bytes are UTF-8 all
// the way. Error and parser texts put into a page are HTML-escaped.
//
// The pane owns its widgets; the frame owns the state (TArticleViewState) and answers the hooks into the
// other panes (IArticleViewHost).
#pragma once

#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/xslt.h"

class QAction;
class QActionGroup;
class QLabel;
class QSplitter;
class QStatusBar;
class TLinkProtocol;
class TWBUIWrapper;
class TWebBrowserFix;

namespace kelpo {
class TArticleProperty;
class TConfiguration;
class TFilter;
class Tkelpo;
} // namespace kelpo

// A row of the headline list as the view sees it.
struct TViewRow {
    const void *key = nullptr;                  // the row's identity in the list
    kelpo::TArticleProperty *article = nullptr; // null: the row holds no article
    bool group = false;                         // a group row
};

// What the view needs from the other panes of the main window.
class IArticleViewHost {
public:
    virtual ~IArticleViewHost() = default;
    // The window is closing or the application terminating.
    virtual bool Closing() const = 0;
    // The headline list's selected rows in tree order.
    virtual std::vector<TViewRow> SelectedRows() const = 0;
    virtual void RepaintRow(const TViewRow &row) = 0;
    // The unread label: its count, and paint_unreadcount with a new one.
    virtual int UnreadLabelCount() const = 0;
    virtual void paint_unreadcount(int count) = 0;
    // The feed tree's counts changed by the articles (sign -1 read, +1 unread).
    virtual void update_unreadcount2(const std::vector<int32_t> &articleIds,
                                     const std::vector<int32_t> &feedIds, int sign) = 0;
    virtual void AnimateTrayIcon(int image) = 0;
    // The headline list's fill with the shown filter (in the Full layout it calls RenderFilterPage).
    virtual void fillview(bool clearView) = 0;
    // The generation of the latest fill (FFillStamp).
    virtual int FillStamp() const = 0;
    // Status panel 1.
    virtual void SetStatusText(const std::string &text) = 0;
    // The three trees at their start-up font size plus delta.
    virtual void SetTreeFontSizes(int delta) = 0;
    // A message or error box.
    virtual void ShowMessage(const std::string &text) = 0;

    // ---- the page's links; hooks into panes not built yet do nothing by default
    // Both trees stop (false) or resume (true) repainting.
    virtual void SetTreesRepaint(bool) {}
    // Attention rating is on; its model emptied and built again.
    virtual bool AttentionRatingOn() const { return false; }
    virtual void ResetAttentionModel() {}
    // The article tags dialog for the article, modal; true on OK.
    virtual bool EditArticleTags(int32_t) { return false; }
    // The feed tree's selected node unselected; the list of a keyword's or a feed's articles.
    virtual void UnselectFeedNode() {}
    virtual void showallitemsbytag(int32_t) {}
    virtual void showallitemsfrom(int32_t) {}
    // A "feed:" link: the add-feed bar opened with it.
    virtual void OpenAddFeedBar(const std::string &) {}
    // "Subscribe": the page's address and the number of feed links it announces.
    virtual void NyrvoButton5Click(const std::string &, int) {}
    // The phrase search for a selected text.
    virtual void Button8Click(const std::string &) {}
    // The window stays in front while the desktop opens an address (KeepInForeground "1").
    virtual void KeepInForeground() {}
    // The list's refresh (the Full page made again).
    virtual void action_refresharticlelist() {}
};

// The main window's state the view reads and writes; the frame owns it.
struct TArticleViewState {
    std::unique_ptr<platform::xslt::Stylesheet> FArticleXsl;
    std::unique_ptr<platform::xslt::Stylesheet> FEmailXsl;
    std::string FArticleXslError; // why FArticleXsl is empty
    platform::xslt::InputDocument FArticleDocument;
    bool FNavigationCancelled = false;
    std::vector<std::string> FRecipients;
    std::string FPageCss;
    std::unique_ptr<TWBUIWrapper> FBrowserHost;
    int32_t FRtlSupport = 0;
    std::string FProductName = "Nyrvo";
    int FDefaultOpenLinkInDefaultBrowser = 0;
    bool FCanGoBack = false;
    bool FCanGoForward = false;
    std::string ProgramFolder; // without a trailing "/"
    std::string DataFolder;    // without a trailing "/"
};

namespace articleview {

// The folder of the sheets beside the program; sheets read nothing outside it.
std::string StylesheetFolder(const std::string &programFolder);
// FArticleXsl ("stylesheet/custom.xsl" when it exists, else "stylesheet/atom.xsl") and FEmailXsl
// ("stylesheet/emailstyle.xsl" or none), read with functions::ReadXslFile; errors are shown.
void LoadStyleSheets(TArticleViewState &state, const std::function<void(const std::string &)> &showError);
// The program folder as the article XML's base: "/" separators and a trailing "/".
std::string BaseFolder(const std::string &programFolder);
// The page of an article XML: content cleaned, transformed, the first "charset=UTF-16" made UTF-8.
// document receives the parsed XML. Throws kelpo::Exception with the reason when there is no sheet or
// the transform fails.
std::string TransformArticleXml(const platform::xslt::Stylesheet *sheet, const std::string &sheetError,
                                const std::string &xml, platform::xslt::InputDocument &document);
// The parser's error of the document put before the first "</html>" of the page, or at its end.
void AddParserError(const platform::xslt::InputDocument &document, std::string &page);
std::string EscapeHtml(const std::string &text);

} // namespace articleview

class TArticleView : public QWidget {
    Q_OBJECT
public:
    TArticleView(TArticleViewState &state, IArticleViewHost &host, kelpo::Tkelpo &engine,
                 QWidget *parent = nullptr);
    ~TArticleView() override;

    // ---- cache
    std::string CacheFolder() const;
    // "article" + id + ".htm", or "~feed" + the tick count in 11 upper-case hex digits + ".htm" for 0.
    std::string generateTempFile(int32_t articleId);
    // Deletes every file of the cache folder; their number.
    int deleteCache();

    // ---- pages
    void openarticle(const TViewRow &row);
    // The Full layout's page of the shown filter (called by fillview). False when it was dropped or
    // failed.
    bool RenderFilterPage(kelpo::TFilter *filter);
    void WB_LoadHTML(TWebBrowserFix *browser, const std::string &html);
    void addErrorInformationAtEnd(std::string &page) const;

    // ---- layouts, status bar, text size, splitters
    // The frame's splitter between tree and the rest (Splitter1), the one between list and view
    // (Splitter2, which the layouts turn) and the list pane in it.
    void AttachLayout(QSplitter *splitter1, QSplitter *splitter2, QWidget *listPane);
    // The status bar and its panel 1; panels 2 and 3 (the images) are the view's.
    void AttachStatusBar(QStatusBar *bar, QLabel *panel1);
    void switchview(QObject *sender);
    void viewchangebuttonclick(QObject *sender);
    void changetextsize(QObject *sender);
    void place_searchbox();
    void Splitter1Moved();
    void Splitter2Moved();

    void Emailarticle1Click();

    TWebBrowserFix *WebBrowser1 = nullptr;
    // The links of the page, the browser bar and the Full page's walk.
    TLinkProtocol *Links = nullptr;
    QWidget *panel_browserbuttons = nullptr;
    QAction *Viewmode1 = nullptr; // "View layout"; its data is the layout marker
    QAction *layout_one = nullptr;
    QAction *layout_two = nullptr;
    QAction *layout_three = nullptr;
    QAction *Emailarticle1 = nullptr;
    QWidget *statuspanel2 = nullptr;
    QWidget *statuspanel3 = nullptr;
    QLabel *img_openenclosures = nullptr;
    QLabel *img_font_smaller = nullptr;
    QLabel *img_font_larger = nullptr;
    QLabel *img_v1 = nullptr;
    QLabel *img_v2 = nullptr;
    QLabel *img_v3 = nullptr;
    std::vector<QPixmap> imagelist_viewbuttons;

    // Navigations to the program's own pages since start (for the frame's status and the tests).
    int OwnNavigations() const { return ownNavigations_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void navigateToFile(const std::string &file);
    void paintLayoutImages(int layout);
    void waitForBlankPage();
    kelpo::TConfiguration *configuration() const;
    std::string setting(const std::string &key, const std::string &defaultValue) const;
    void writeSetting(const std::string &key, const std::string &value);
    bool isFirstSelected(const TViewRow &row) const;

    TArticleViewState &state_;
    IArticleViewHost &host_;
    kelpo::Tkelpo &engine_;
    QActionGroup *layoutGroup_ = nullptr;
    QSplitter *splitter1_ = nullptr;
    QSplitter *splitter2_ = nullptr;
    QWidget *listPane_ = nullptr;
    QStatusBar *statusBar_ = nullptr;
    QLabel *panel1_ = nullptr;
    int ownNavigations_ = 0;
};
