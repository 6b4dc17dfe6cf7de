// A panel that paints a vertical colour gradient behind its child controls.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QWidget>
#include <array>

namespace lirgradpanel {

// Number of colour steps from the top colour to the bottom one.
inline constexpr int kBandCount = 255;
using TGradientColors = std::array<QRgb, 256>;

// The desktop's button-shadow and active-caption colours are taken from the application palette
// (Dark and Highlight); silver is fixed.
QColor clBtnShadow();
QColor clActiveCaption();
QColor clSilver();

// Multiply-divide rounded to the nearest integer, halves away from zero.
int MulDivRound(int number, int numerator, int denominator);

// Entry i = begin + round(i x (end - begin) / (bands - 1)) per channel, kept to its low byte:
// entry 0 is begin, entry 254 is end, entry 255 overshoots and lies below the panel.
TGradientColors GradientColorTable(const QColor &begin, const QColor &end);

// Full-width band i, from round(i x H / 255) to round((i + 1) x H / 255); band 255 starts at H.
QRect GradientBandRect(int band, int width, int height);

} // namespace lirgradpanel

class TlirgradientPanel : public QWidget {
    Q_OBJECT
public:
    explicit TlirgradientPanel(QWidget *parent = nullptr);

    QColor BeginColor() const { return FBeginColor; }
    void setBeginColor(const QColor &value);
    QColor EndColor() const { return FEndColor; }
    void setEndColor(const QColor &value);
    // Kept for the owner; the panel does not paint it.
    QString Caption() const { return FCaption; }
    void setCaption(const QString &value);

signals:
    void OnMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void OnMouseMove(Qt::KeyboardModifiers shift, int x, int y);
    void OnMouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QColor FBeginColor;
    QColor FEndColor;
    QString FCaption;
    lirgradpanel::TGradientColors FColors{};
};
