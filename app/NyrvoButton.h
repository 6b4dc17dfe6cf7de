// A flat pill-shaped button that can carry a drop-down menu.
#pragma once

#include <QColor>
#include <QMenu>
#include <QPointer>
#include <QPolygon>
#include <QRect>
#include <QString>
#include <QWidget>

namespace NyrvoButton {

// Fixed colours of the desktop's 16-colour set.
QColor clGray();
QColor clWhite();
QColor clMedGray();

// Where each part of the button goes, from its state and the width of its text in pixels.
struct TButtonLayout {
    QString text;           // ">" when collapsed, else the trimmed caption
    int W = 0;              // text width + 15
    QRect shape;            // the filled shape, 17 pixels high from the top
    bool circle = false;    // collapsed and rounded: the shape is a circle
    int cornerWidth = 14;   // corner ellipse of the rounded rectangle
    int cornerHeight = 220; // 220 gives a pill (clipped to the height), 2 a near-square corner
    QPoint textPos;         // top-left of the text
    bool triangle = false;  // the drop-down arrow is drawn
    QPolygon arrow;         // its corners
    QSize controlSize;      // the button's size after painting
};

QString ButtonText(const QString &caption, bool collapsed);
TButtonLayout ButtonLayout(const QString &text, int textWidth, bool collapsed, bool arrowVisible,
                           bool rounded);

// Screen point of the menu's top-left: one pixel below the button, at its left edge when the
// button is right-aligned, else at its right edge. globalRect is the button on the screen.
QPoint MenuPopupPoint(const QRect &globalRect, bool alignRight);

// A release within the rightmost 25 pixels of an arrow button opens the menu.
bool IsArrowPart(int x, int buttonWidth);

} // namespace NyrvoButton

class TNyrvoButton : public QWidget {
    Q_OBJECT
public:
    explicit TNyrvoButton(QWidget *parent = nullptr);
    ~TNyrvoButton() override;

    bool AlignRight() const { return FAlignRight; }
    void setAlignRight(bool value);
    bool MenuVisible() const { return FMenuVisible; }
    void setMenuVisible(bool value);
    QString Caption() const { return FCaption; }
    void setCaption(const QString &value);
    bool Collapsed() const { return FCollapsed; }
    void setCollapsed(bool value);
    bool MenuOnClick() const { return FMenuOnClick; }
    void setMenuOnClick(bool value);
    bool MenuOnMouseEnter() const { return FMenuOnMouseEnter; }
    void setMenuOnMouseEnter(bool value);
    bool ArrowVisible() const { return FArrowVisible; }
    void setArrowVisible(bool value);
    QColor BackColor() const { return FBackColor; }
    void setBackColor(const QColor &value);
    QColor ForeColor() const { return FForeColor; }
    void setForeColor(const QColor &value);
    // Stored only: used at the next hover.
    QColor HoverColor() const { return FHoverColor; }
    void setHoverColor(const QColor &value) { FHoverColor = value; }
    bool Rounded() const { return FRounded; }
    void setRounded(bool value);
    // Not owned; stored only.
    QMenu *PopDownMenu() const { return FPopDownMenu; }
    void setPopDownMenu(QMenu *value) { FPopDownMenu = value; }

    // The colour the shape is drawn in now: HoverColor while hovered, else BackColor.
    QColor ShownColor() const { return FHovered ? FHoverShown : FBackColor; }
    NyrvoButton::TButtonLayout Layout() const;
    QSize sizeHint() const override;

signals:
    void OnClick();
    void OnMoveNeeded();
    void OnPopup();
    void OnMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void OnMouseMove(Qt::KeyboardModifiers shift, int x, int y);
    void OnMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Repaints and takes the size the text asks for; the owner re-places the button on OnMoveNeeded.
    void Repaint();
    void PopUpMenu();

    bool FAlignRight = false;
    bool FMenuVisible = false;
    QString FCaption;
    bool FCollapsed = false;
    bool FMenuOnClick = false;
    bool FMenuOnMouseEnter = false;
    bool FArrowVisible = false;
    QColor FBackColor;
    QColor FForeColor;
    QColor FHoverColor;
    bool FRounded = true;
    QPointer<QMenu> FPopDownMenu;
    // Hover: the colour shown is fixed when the pointer enters.
    bool FHovered = false;
    QColor FHoverShown;
    bool FPressed = false;
};
