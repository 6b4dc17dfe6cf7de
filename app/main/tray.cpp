#include "main/tray.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

class TQtTrayIndicator final : public TTrayIndicator {
public:
    explicit TQtTrayIndicator(QMenu *menu) {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return;
        icon_ = std::make_unique<QSystemTrayIcon>();
        icon_->setContextMenu(menu);
        icon_->setIcon(QApplication::windowIcon());
        QObject::connect(icon_.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // The context menu opens on its own; a click or double click shows the window.
                             if (reason != QSystemTrayIcon::Context && onClick_)
                                 onClick_();
                         });
    }
    bool Available() const override { return icon_ != nullptr; }
    void SetHint(const QString &hint) override {
        hint_ = hint;
        if (icon_)
            icon_->setToolTip(hint);
    }
    QString Hint() const override { return hint_; }
    void SetVisible(bool visible) override {
        visible_ = visible;
        if (icon_)
            icon_->setVisible(visible);
    }
    bool Visible() const override { return visible_; }
    void Animate(int picture) override {
        picture_ = picture;
        if (icon_ && picture == 0)
            icon_->setIcon(QApplication::windowIcon());
    }
    int Picture() const override { return picture_; }
    void SetImage(const QIcon &image) override {
        if (icon_)
            icon_->setIcon(image);
    }
    void SetOnClick(std::function<void()> onClick) override { onClick_ = std::move(onClick); }

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    QString hint_;
    bool visible_ = false;
    int picture_ = 0;
    std::function<void()> onClick_;
};

} // namespace

std::unique_ptr<TTrayIndicator> MakeTrayIndicator(QMenu *menu) {
    return std::make_unique<TQtTrayIndicator>(menu);
}
