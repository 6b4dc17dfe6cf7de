/*
 * Runs the bar through which a feed is added: it takes an address, checks it, hands it to the
 * engine and shows progress, an error or a list of discovered feeds. Typed, preset and discovered
 * addresses all go through the edit box into Subscribe, which starts the request; the answer comes
 * back later through kelpo1FeedAutoDiscovery or ShowAddError. Opening the bar disables the feed
 * tree and borrows the heading labels, and button_cancelClick hands both back. Code that presets
 * an address must open the bar first, because opening may fill the box from the clipboard.
 */
#include "main/addfeedbar.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "functions.h"
#include "kelpo.h"
#include "kelpo_Msg.h"
#include "kelpo_Utilities.h"
#include "main/feedtree.h"
#include "translatorClass.h"

namespace {

// Serves as the number of dots in the ring, the number of frames and the modulus of
// timer_animation_tag, so the three stay in step.
constexpr int kAnimationFrames = 8;

QString Utf8(const std::string &s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Only web addresses are subscribed: no control characters, and a scheme, when there is one, of
// http or https ("host:8080/path" carries a port, not a scheme).
bool IsWebAddress(const std::string &address) {
    // Read as unsigned, so the bytes of UTF-8 letters (0x80 and up) count as large values and
    // pass, not as negative ones below 0x20.
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7f)
            return false;
    // Lowered in a copy: the scheme is matched without regard to case while the caller's address
    // keeps its spelling.
    std::string lower = address;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0)
        return true;
    if (lower.find("://") != std::string::npos)
        return false;
    size_t i = 0;
    // Looks for a scheme without slashes: a letter, then letters, digits, plus, dot or minus up to
    // a colon. In "host:8080/path" the scan stops at index 4 and the next character is the digit
    // 8, so it is a port and passes. In "mailto:name" an "n" follows, so it is refused, as is a
    // colon with nothing after it.
    if (i < lower.size() && std::isalpha(static_cast<unsigned char>(lower[i]))) {
        while (i < lower.size() && (std::isalnum(static_cast<unsigned char>(lower[i])) || lower[i] == '+' ||
                                    lower[i] == '.' || lower[i] == '-'))
            ++i;
        if (i < lower.size() && lower[i] == ':' &&
            !(i + 1 < lower.size() && std::isdigit(static_cast<unsigned char>(lower[i + 1]))))
            return false; // javascript:, file:, mailto:, data:
    }
    return true;
}

// Line breaks, tabs and other control characters become one space apiece, so a list row stays one
// line high. Text made of nothing else comes back empty, which the discovery list uses to fall
// back to the address.
QString OneLine(const std::string &text) {
    QString s = Utf8(text);
    for (QChar &c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QChar(' ');
    return s.trimmed();
}

} // namespace

TAddFeedBar::TAddFeedBar(kelpo::Tkelpo &engine, TTranslator *translator, TAddFeedBarHost &host,
                         TFeedTree *tree, QWidget *parent)
    : QWidget(parent), FEngine(engine), FTranslator(translator), FHost(host), FTree(tree) {
    panel_addfeed = this;
    setObjectName("panel_addfeed");
    // Without this the widget would not fill its background with the Window colour set below.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(240, 240, 240));
    setPalette(pal);

    panel_feedlocation = new QWidget(this);
    panel_feedlocation->setObjectName("panel_feedlocation");
    edit_feedlocation = new QLineEdit(panel_feedlocation);
    edit_feedlocation->setObjectName("edit_feedlocation");
    edit_feedlocation->setPlaceholderText(Utf8(translatestring("0000120FCC3", "Feed address")));
    Image5 = new QToolButton(panel_feedlocation);
    Image5->setObjectName("Image5");
    Image5->setAutoRaise(true);
    Image5->setText(QStringLiteral("\u00D7"));
    Image5->setFixedSize(20, 20);
    Image5->setVisible(false);
    image_animation = new QLabel(panel_feedlocation);
    image_animation->setObjectName("image_animation");
    image_animation->setFixedSize(16, 16);
    image_animation->setToolTip(Utf8(translatestring("0000DCC1013", "Updating feeds")));
    image_animation->setVisible(false);
    // At 100 ms a frame, the eight frames make one turn in 0.8 seconds.
    timer_animation = new QTimer(this);
    timer_animation->setInterval(100);
    button_add = new QPushButton(Utf8(translatestring("0000000053B", "Ok")), panel_feedlocation);
    button_add->setObjectName("button_add");
    button_cancel = new QPushButton(Utf8(translatestring("0000476279C", "Cancel")), panel_feedlocation);
    button_cancel->setObjectName("button_cancel");
    auto *row = new QHBoxLayout(panel_feedlocation);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(edit_feedlocation, 1);
    row->addWidget(Image5);
    row->addWidget(image_animation);
    row->addWidget(button_add);
    row->addWidget(button_cancel);

    panel_error = new QLabel(this);
    panel_error->setObjectName("panel_error");
    // Messages may carry text from outside the program; as plain text, any markup in them shows as
    // written.
    panel_error->setTextFormat(Qt::PlainText);
    panel_error->setWordWrap(true);
    QFont bold = panel_error->font();
    bold.setBold(true);
    panel_error->setFont(bold);
    QPalette red = panel_error->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    panel_error->setPalette(red);
    panel_error->setVisible(false);

    panel_foundfeeds = new QWidget(this);
    panel_foundfeeds->setObjectName("panel_foundfeeds");
    label_foundfeeds = new QLabel(Utf8(translatestring("0000C32D57A", "Following feeds were discovered:")),
                                  panel_foundfeeds);
    list_foundfeeds = new QListWidget(panel_foundfeeds);
    list_foundfeeds->setObjectName("list_foundfeeds");
    list_foundfeeds->setTextElideMode(Qt::ElideRight);
    // Lets the list measure one row for all of them. This holds because OneLine keeps titles to a
    // single line.
    list_foundfeeds->setUniformItemSizes(true);
    auto *found = new QVBoxLayout(panel_foundfeeds);
    found->setContentsMargins(0, 4, 0, 0);
    found->addWidget(label_foundfeeds);
    found->addWidget(list_foundfeeds);
    panel_foundfeeds->setVisible(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->addWidget(panel_feedlocation);
    layout->addWidget(panel_error);
    layout->addWidget(panel_foundfeeds);

    action_showaddfeedpanel = new QAction(Utf8(translatestring("0000864ADC4", "Add feed")), this);
    action_showaddfeedpanel->setObjectName("action_showaddfeedpanel");
    action_showaddfeedpanel->setShortcut(QKeySequence(Qt::Key_F3));
    // Both Help actions start hidden; ShowHelpItems reveals the ones whose address is configured.
    SubscribetoNyrvonews1 =
        new QAction(Utf8(translatestring("0000C37E493", "Subscribe to Nyrvo news")), this);
    SubscribetoNyrvonews1->setVisible(false);
    SubscribetoNyrvoDevelopmentblog1 =
        new QAction(Utf8(translatestring("00005268647", "Subscribe to Nyrvo Development blog")), this);
    SubscribetoNyrvoDevelopmentblog1->setVisible(false);

    connect(action_showaddfeedpanel, &QAction::triggered, this, [this] { action_showaddfeedpanelExecute(); });
    connect(SubscribetoNyrvonews1, &QAction::triggered, this, [this] { SubscribetoNyrvonews1Click(); });
    connect(SubscribetoNyrvoDevelopmentblog1, &QAction::triggered, this,
            [this] { SubscribetoNyrvoDevelopmentblog1Click(); });
    connect(button_add, &QPushButton::clicked, this, [this] { button_addClick(); });
    connect(button_cancel, &QPushButton::clicked, this, [this] { button_cancelClick(); });
    connect(Image5, &QToolButton::clicked, this, [this] { clearfield(); });
    connect(edit_feedlocation, &QLineEdit::textChanged, this, [this] { edit_feedlocationChange(); });
    connect(edit_feedlocation, &QLineEdit::returnPressed, this,
            [this] { edit_feedlocationKeyPress(Qt::Key_Return); });
    connect(list_foundfeeds, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { list_foundfeedsClick(list_foundfeeds->row(item)); });
    connect(timer_animation, &QTimer::timeout, this, [this] {
        timer_animation_tag = (timer_animation_tag + 1) % kAnimationFrames;
        PaintAnimationFrame();
    });
    // Hidden explicitly, so that showing the parent window does not bring the bar up with it.
    setVisible(false);
}

// Looks texts up under the main form's name. Without a translator the English default is used, so
// the bar also works untranslated.
std::string TAddFeedBar::translatestring(const char *id, const char *englishDefault) const {
    if (!FTranslator)
        return englishDefault;
    return FTranslator->Translate("Tform_Main", englishDefault, id, false);
}

// Returns an empty text when there is no configuration, when the store kind is 0 or when reading
// throws. Callers take empty as "not set": SubscribeTo does nothing and ShowHelpItems hides the
// item.
std::string TAddFeedBar::Setting(const std::string &key) const {
    try {
        if (FEngine.Configuration && FEngine.Configuration->StoreKind() != 0)
            return kelpo::Trim(FEngine.Configuration->ReadString(key, ""));
    } catch (...) {
    }
    return {};
}

// Draws eight dots on a circle of radius 5.5 around the centre; with a dot radius of 1.6 they
// reach 7.1 and fit the 16-pixel square.
void TAddFeedBar::PaintAnimationFrame() {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter g(&pm);
    g.setRenderHint(QPainter::Antialiasing);
    g.setPen(Qt::NoPen);
    for (int i = 0; i < kAnimationFrames; ++i) {
        const double a = 2 * M_PI * i / kAnimationFrames;
        // Steps since the dot was the head of the trail; adding the frame count keeps the
        // remainder from going negative. With tag 2, dot 2 has age 0 and alpha 255, dot 1 age 1
        // and alpha 227, dot 3 age 7 and alpha 59.
        const int age = (timer_animation_tag - i + kAnimationFrames) % kAnimationFrames;
        g.setBrush(QColor(0, 104, 165, 255 - age * 28));
        g.drawEllipse(QPointF(8 + 5.5 * std::cos(a), 8 + 5.5 * std::sin(a)), 1.6, 1.6);
    }
    image_animation->setPixmap(pm);
}

void TAddFeedBar::SetBusy(bool busy) {
    image_animation->setVisible(busy);
    if (busy) {
        // The first frame is painted by hand, because the timer fires only after its first
        // interval and the label would show an old or empty image until then.
        timer_animation_tag = 0;
        PaintAnimationFrame();
        timer_animation->start();
    } else {
        timer_animation->stop();
    }
}

// Opens the bar in a fresh state, whatever the last use left behind. The heading changes to "Add
// feed" and the unread count is emptied; the host may return null for either label.
void TAddFeedBar::action_showaddfeedpanelExecute() {
    if (FTree)
        FTree->tree_feeds->setEnabled(false);
    if (QLabel *name = FHost.label_name()) {
        name->setTextFormat(Qt::PlainText);
        name->setText(Utf8(translatestring("0000864ADC4", "Add feed")));
        name->adjustSize();
        if (QLabel *count = FHost.label_unreadcount()) {
            count->clear();
            // The count sits 7 pixels right of the name, so the name must have been resized to its
            // new text first.
            count->move(name->x() + name->width() + 7, count->y());
        }
    }
    SetBusy(false);
    panel_error->setVisible(false);
    // Releases the fixed height of 100 that ShowAddError sets; otherwise a reopened bar would keep
    // it.
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    setVisible(true);
    button_add->setEnabled(true);
    if (layout())
        layout()->activate();
    try {
        // A web address on the clipboard is offered at once. If reading it fails, the box simply
        // keeps its text.
        std::string url;
        if (functions::GetClipboardUrl(url))
            edit_feedlocation->setText(Utf8(url));
    } catch (...) {
    }
    edit_feedlocation->setFocus();
}

// A request by the user allows one automatic subscription again, so the flag is cleared here and
// not in Subscribe, which the automatic path calls too.
void TAddFeedBar::button_addClick() {
    FAutoSubscribed = false;
    Subscribe(false);
}

void TAddFeedBar::Subscribe(bool automatic) {
    (void)automatic;
    std::string address;
    // References such as &amp; in a pasted address are resolved before it is checked, so the check
    // sees the text that is sent. It is trimmed again since resolving may expose blanks at the
    // ends.
    kelpo::Tkelpo::ResolveXmlReferences(kelpo::Trim(edit_feedlocation->text().toStdString()), "", address);
    address = kelpo::Trim(address);
    if (address.empty())
        return;
    if (!IsWebAddress(address)) {
        ShowAddError(kelpo::kelpoMsgText(kelpo::msg65173));
        return;
    }
    try {
        // An index of 0 or more means the address is already subscribed. The user is warned and no
        // request is made.
        if (FEngine.FindFeedByLink(address) >= 0) {
            FHost.ShowWarning(Utf8(translatestring(
                "000069A2865", "You have already subscribed to this feed and it exists in database")));
            return;
        }
        panel_error->setVisible(false);
        // The busy state is set before the engine is called, so that a throw from AddFeed reaches
        // ShowAddError afterwards, which stops the animation and enables the button again.
        SetBusy(true);
        panel_foundfeeds->setVisible(false);
        button_add->setEnabled(false);
        FEngine.AddFeed(address, FEngine.FolderManagement ? FEngine.FolderManagement->RootFolder() : nullptr,
                        nullptr, "", 0);
    } catch (const std::exception &e) {
        ShowAddError(e.what());
    }
}

void TAddFeedBar::edit_feedlocationKeyPress(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        button_addClick();
}

void TAddFeedBar::edit_feedlocationChange() {
    // Text of blanks alone does not bring up the clear button.
    Image5->setVisible(!edit_feedlocation->text().trimmed().isEmpty());
}

void TAddFeedBar::clearfield() {
    edit_feedlocation->clear();
    edit_feedlocation->setFocus();
}

// Closes and empties the bar, then gives the heading back to the focused feed. It makes no call to
// the engine, so this is a reset of the display.
void TAddFeedBar::button_cancelClick() {
    FAutoSubscribed = false;
    if (FTree)
        FTree->tree_feeds->setEnabled(true);
    panel_foundfeeds->setVisible(false);
    setVisible(false);
    panel_error->setVisible(false);
    SetBusy(false);
    edit_feedlocation->clear();
    button_add->setEnabled(true);
    if (!FTree)
        return;
    TFeedTreeNode *node = FTree->FocusedNode();
    QLabel *name = FHost.label_name();
    if (node && name) {
        name->setTextFormat(Qt::PlainText);
        // Long feed names are cut with an ellipsis at 400 pixels, which keeps room for the count
        // placed behind the name.
        name->setText(name->fontMetrics().elidedText(FTree->tree_feedsGetText(node, 0), Qt::ElideRight, 400));
        name->adjustSize();
        if (QLabel *count = FHost.label_unreadcount())
            count->move(name->x() + name->width() + 7, count->y());
    }
}

// Handles a page that offers feeds. A single one is put into the box and subscribed directly;
// none, several or a repeat after an automatic subscription are listed instead for the user to
// pick from.
void TAddFeedBar::kelpo1FeedAutoDiscovery(const std::string &httpURL, const kelpo::TStrings &urls,
                                          const kelpo::TStrings &titles) {
    (void)httpURL;
    button_add->setEnabled(true);
    list_foundfeeds->clear();
    // Cleared together with the list, since a row number is used as the index into FDiscoData.
    FDiscoData.clear();
    // Titles and addresses are paired by position; surplus entries of the longer list have no
    // partner and are dropped.
    const size_t n = std::min(urls.size(), titles.size());
    // Subscribed without asking once per request of the user: a page that announces its own address
    // would otherwise be fetched for ever.
    if (titles.size() == 1 && n == 1 && !FAutoSubscribed) {
        edit_feedlocation->setText(Utf8(urls[0]));
        // Set before Subscribe, which is called directly: going through button_addClick would
        // clear the flag again.
        FAutoSubscribed = true;
        Subscribe(true);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // The page's attribute text, its references resolved, shown as plain text.
        std::string resolved;
        kelpo::Tkelpo::ResolveXmlReferences(titles[i], "", resolved);
        QString title = OneLine(resolved);
        if (title.isEmpty())
            title = OneLine(urls[i]);
        auto *item = new QListWidgetItem(title, list_foundfeeds);
        item->setToolTip(OneLine(urls[i]));
        // Added in the same order as the items, and once for each, so row i belongs to entry i.
        FDiscoData.push_back({urls[i]});
    }
    SetBusy(false);
    panel_foundfeeds->setVisible(true);
}

// A click just copies the address into the box; subscribing still takes the Ok button. Rows
// outside the data, such as -1, are ignored.
void TAddFeedBar::list_foundfeedsClick(int row) {
    if (row < 0 || row >= static_cast<int>(FDiscoData.size()))
        return;
    edit_feedlocation->setText(Utf8(FDiscoData[static_cast<size_t>(row)].Address));
    button_add->setEnabled(true);
}

// With a tag of 2 or more the request starts at once; with 0 or 1 the address waits in the box for
// the user.
void TAddFeedBar::NyrvoButton5Click(const std::string &address, int tag) {
    action_showaddfeedpanelExecute();
    edit_feedlocation->setText(Utf8(address));
    if (tag > 1)
        button_addClick();
}

// An empty address, meaning an unset setting, leaves the bar closed.
void TAddFeedBar::SubscribeTo(const std::string &address) {
    if (address.empty())
        return;
    action_showaddfeedpanelExecute();
    edit_feedlocation->setText(Utf8(address));
    button_addClick();
}

void TAddFeedBar::SubscribetoNyrvonews1Click() {
    SubscribeTo(Setting("nyrvonewsfeed"));
}

void TAddFeedBar::SubscribetoNyrvoDevelopmentblog1Click() {
    SubscribeTo(Setting("nyrvoblogfeed"));
}

void TAddFeedBar::ShowHelpItems() {
    SubscribetoNyrvonews1->setVisible(!Setting("nyrvonewsfeed").empty());
    SubscribetoNyrvoDevelopmentblog1->setVisible(!Setting("nyrvoblogfeed").empty());
}

void TAddFeedBar::OpenWithAddress(const std::string &address) {
    action_showaddfeedpanelExecute();
    edit_feedlocation->setText(Utf8(functions::CutFeedScheme(address)));
}

// The fixed height makes room for the wrapped error line and lasts until the bar is next opened.
// Busy state and button are reset so the user can correct the address and try again.
void TAddFeedBar::ShowAddError(const std::string &message) {
    panel_error->setText(Utf8(translatestring("000069B5634", "Error adding feed") + " : " + message));
    panel_error->setVisible(true);
    setFixedHeight(100);
    SetBusy(false);
    button_add->setEnabled(true);
}
