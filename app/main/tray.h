// The notification-area icon, behind an interface: no tray exists offscreen or under a bare X server,
// and the tests put a fake in its place. The frame owns one; its menu is the frame's tray menu.
#pragma once

#include <QIcon>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QMenu;

class TTrayIndicator {
public:
    virtual ~TTrayIndicator() = default;
    // False when the desktop has no tray: a minimise then stays a plain minimise.
    virtual bool Available() const = 0;
    virtual void SetHint(const QString &hint) = 0;
    virtual QString Hint() const = 0;
    virtual void SetVisible(bool visible) = 0;
    virtual bool Visible() const = 0;
    // The image setter: 0 is the plain icon; other numbers are the animation's pictures.
    virtual void Animate(int picture) = 0;
    virtual int Picture() const = 0;
    // A picture of its own (the notifications' indicator), shown until the next Animate.
    virtual void SetImage(const QIcon &image) = 0;
    // A click (or activation) on the icon; the frame sets it.
    virtual void SetOnClick(std::function<void()> onClick) = 0;
};

// The tray menu's items, made by the frame in this order. "Show window" is the default item; the
// notification items belong to the notifications concern, which connects them.
struct TTrayMenuItems {
    QAction *Showwindow1 = nullptr;              // "Show window"
    QAction *Enclosurebrowser1 = nullptr;        // "Enclosure browser"
    QAction *Updateallfeeds1 = nullptr;          // "Update all feeds"
    QAction *check_pausenotifications = nullptr; // "Pause notifications" (checkable)
    QAction *Shownotifications1 = nullptr;       // "Display unseen notifications"
    QAction *Exit1 = nullptr;                    // "Exit"
};

using TTrayFactory = std::function<std::unique_ptr<TTrayIndicator>(QMenu *menu)>;

// The desktop's tray when it has one; otherwise the state is kept and nothing is shown.
std::unique_ptr<TTrayIndicator> MakeTrayIndicator(QMenu *menu);
