// The add-feed bar: the user types or pastes a feed or page address, the engine fetches it in the
// background, and a page offering several feeds has them listed to choose from. The outcome of a
// subscription comes back through the engine event handler of the main window, which closes the bar
// or shows its error line (ShowAddError).
#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "kelpo_Struct.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QToolButton;
class TFeedTree;
class TTranslator;

namespace kelpo {
class Tkelpo;
}

// What a found feed's list item carries.
struct Tdiscodata {
    std::string Address;
};

// What the bar asks of the main window.
class TAddFeedBarHost {
public:
    virtual ~TAddFeedBarHost() = default;
    virtual QLabel *label_name() = 0;
    virtual QLabel *label_unreadcount() = 0;
    // A warning box with an OK button.
    virtual void ShowWarning(const QString &text) = 0;
};

// The bar is panel_addfeed itself.
class TAddFeedBar : public QWidget {
    Q_OBJECT
public:
    // tree: the feed tree, disabled while the bar is open (may be nil).
    TAddFeedBar(kelpo::Tkelpo &engine, TTranslator *translator, TAddFeedBarHost &host, TFeedTree *tree,
                QWidget *parent = nullptr);

    void action_showaddfeedpanelExecute();
    void Feed1Click() { action_showaddfeedpanelExecute(); }
    // Ok: the user's request to subscribe to the address in the box.
    void button_addClick();
    void edit_feedlocationKeyPress(int key);
    void edit_feedlocationChange();
    void clearfield();
    void button_cancelClick();
    void kelpo1FeedAutoDiscovery(const std::string &httpURL, const kelpo::TStrings &urls,
                                 const kelpo::TStrings &titles);
    void list_foundfeedsClick(int row);
    // The browser bar's "Subscribe": the shown page's address and the number of feed links it offers.
    void NyrvoButton5Click(const std::string &address, int tag);
    void SubscribetoNyrvonews1Click();
    void SubscribetoNyrvoDevelopmentblog1Click();

    // The start-up sequence and the hand-over of a second instance: the bar opens with the address,
    // its "feed:" prefix cut; the user confirms.
    void OpenWithAddress(const std::string &address);
    // The error line with "Error adding feed : " and the reason; the bar stays open.
    void ShowAddError(const std::string &message);
    // The two Help items show when their addresses are set (the end of start-up).
    void ShowHelpItems();

    QWidget *panel_addfeed;
    QWidget *panel_feedlocation;
    QLineEdit *edit_feedlocation;
    QToolButton *Image5;
    QLabel *image_animation;
    QTimer *timer_animation;
    int timer_animation_tag = 0; // the frame shown
    QPushButton *button_add;
    QPushButton *button_cancel;
    QLabel *panel_error;
    QWidget *panel_foundfeeds;
    QLabel *label_foundfeeds;
    QListWidget *list_foundfeeds;
    std::vector<Tdiscodata> FDiscoData; // one per item of list_foundfeeds

    QAction *action_showaddfeedpanel; // F3
    QAction *SubscribetoNyrvonews1;
    QAction *SubscribetoNyrvoDevelopmentblog1;

private:
    // automatic: a discovery's only feed, subscribed without asking.
    void Subscribe(bool automatic);
    void SetBusy(bool busy);
    void PaintAnimationFrame();
    std::string translatestring(const char *id, const char *englishDefault) const;
    std::string Setting(const std::string &key) const;
    void SubscribeTo(const std::string &address);

    kelpo::Tkelpo &FEngine;
    TTranslator *FTranslator;
    TAddFeedBarHost &FHost;
    TFeedTree *FTree;
    // Set by the automatic subscription of a discovery's only feed until the user asks again: a
    // discovery answering it lists its links instead (a page announcing itself would loop).
    bool FAutoSubscribed = false;
};
