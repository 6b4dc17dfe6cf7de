// The browser's host side: the style a page without its own gets, borders and scroll bars, and the
// program's own context menu in place of the browser's when the article view asks for it.
#pragma once

#include <QPoint>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>

class QMenu;
class TWebBrowserFix;
class TWBUIWrapper;

// Host flags.
inline constexpr uint32_t DOCHOSTUIFLAG_NO3DBORDER = 4;
inline constexpr uint32_t DOCHOSTUIFLAG_SCROLL_NO = 8;

struct THostInfo {
    uint32_t flags = 0;
    std::string css; // the host style sheet, below every style of the page
};

// What the browser asks its host. The base answers: the browser shows its own menu, no host
// information.
class TBaseDocHostUIHandler {
public:
    virtual ~TBaseDocHostUIHandler() = default;
    // True when the host showed a menu of its own (the browser shows none).
    virtual bool ShowContextMenu(const QPoint &screenPoint);
    virtual THostInfo GetHostInfo();
};

class TDocHostUIHandler : public TBaseDocHostUIHandler {
public:
    explicit TDocHostUIHandler(TWBUIWrapper *wrapper);
    bool ShowContextMenu(const QPoint &screenPoint) override;
    THostInfo GetHostInfo() override;

private:
    TWBUIWrapper *wrapper_;
};

class TWBUIWrapper {
public:
    // Installs its handler in the browser (not owned; must not be null).
    explicit TWBUIWrapper(TWebBrowserFix *browser);
    ~TWBUIWrapper();
    TWBUIWrapper(const TWBUIWrapper &) = delete;
    TWBUIWrapper &operator=(const TWBUIWrapper &) = delete;

    TWebBrowserFix *Browser() const { return browser_; }

    // When set, right clicks in the page show PopupMenu instead of the browser's menu.
    bool OwnMenu() const { return ownMenu_; }
    void SetOwnMenu(bool value) { ownMenu_ = value; }
    QMenu *PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(QMenu *menu) { popupMenu_ = menu; }

    bool Show3DBorder() const { return border3D_; }
    void SetShow3DBorder(bool value);
    bool ShowScrollBars() const { return scrollBars_; }
    void SetShowScrollBars(bool value);
    const std::string &HostCSS() const { return hostCss_; }
    void SetHostCSS(const std::string &css);

private:
    TWebBrowserFix *browser_;
    std::unique_ptr<TDocHostUIHandler> handler_;
    bool ownMenu_ = false;
    bool border3D_ = true;
    bool scrollBars_ = true;
    std::string hostCss_;
    QPointer<QMenu> popupMenu_;
};
