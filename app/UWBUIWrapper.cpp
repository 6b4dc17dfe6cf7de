/*
 * Keeps the host options and the menu for one browser and installs a handler that reads them
 * whenever the browser asks. The setters for look and style store their value first and then call
 * ApplyHostInfo(), which reads it back through GetHostInfo().
 */
#include "UWBUIWrapper.h"

#include "WebBrowserFix.h"
#include "kelpo_Msg.h"

#include <QMenu>

bool TBaseDocHostUIHandler::ShowContextMenu(const QPoint &) {
    return false;
}

THostInfo TBaseDocHostUIHandler::GetHostInfo() {
    return {};
}

TDocHostUIHandler::TDocHostUIHandler(TWBUIWrapper *wrapper) : wrapper_(wrapper) {
    KELPO_ASSERT(wrapper != nullptr, "Assertion failure");
}

bool TDocHostUIHandler::ShowContextMenu(const QPoint &screenPoint) {
    if (!wrapper_->OwnMenu())
        return false;
    if (QMenu *menu = wrapper_->PopupMenu())
        menu->popup(screenPoint);
    // Also true when no menu is set, so a right click then shows nothing at all.
    return true;
}

THostInfo TDocHostUIHandler::GetHostInfo() {
    THostInfo info;
    if (!wrapper_->Show3DBorder())
        info.flags |= DOCHOSTUIFLAG_NO3DBORDER;
    if (!wrapper_->ShowScrollBars())
        info.flags |= DOCHOSTUIFLAG_SCROLL_NO;
    info.css = wrapper_->HostCSS();
    return info;
}

TWBUIWrapper::TWBUIWrapper(TWebBrowserFix *browser) : browser_(browser) {
    KELPO_ASSERT(browser != nullptr, "Assertion failure");
    handler_ = std::make_unique<TDocHostUIHandler>(this);
    browser_->SetUIHandler(handler_.get());
}

TWBUIWrapper::~TWBUIWrapper() {
    // Another handler may have been installed since; only our own is withdrawn, before it is
    // freed.
    if (browser_->UIHandler() == handler_.get())
        browser_->SetUIHandler(nullptr);
}

void TWBUIWrapper::SetShow3DBorder(bool value) {
    border3D_ = value;
    browser_->ApplyHostInfo();
}

void TWBUIWrapper::SetShowScrollBars(bool value) {
    scrollBars_ = value;
    browser_->ApplyHostInfo();
}

void TWBUIWrapper::SetHostCSS(const std::string &css) {
    hostCss_ = css;
    browser_->ApplyHostInfo();
}
