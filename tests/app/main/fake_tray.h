// A tray that is there (unlike the offscreen platform's): it keeps what the window asked of it and
// clicks as a user would.
#pragma once

#include "main/tray.h"

class TFakeTray final : public TTrayIndicator {
public:
    bool available = true;
    QString hint;
    bool visible = false;
    int picture = 0;
    int images = 0; // SetImage calls
    std::function<void()> onClick;

    bool Available() const override { return available; }
    void SetHint(const QString &h) override { hint = h; }
    QString Hint() const override { return hint; }
    void SetVisible(bool v) override { visible = v; }
    bool Visible() const override { return visible; }
    void Animate(int p) override { picture = p; }
    int Picture() const override { return picture; }
    void SetImage(const QIcon &) override { ++images; }
    void SetOnClick(std::function<void()> c) override { onClick = std::move(c); }
    void Click() {
        if (onClick)
            onClick();
    }
};

// The factory a test context takes; the tray it made is left in *made.
inline TTrayFactory FakeTrayFactory(TFakeTray **made, bool available = true) {
    return [made, available](QMenu *) {
        auto tray = std::make_unique<TFakeTray>();
        tray->available = available;
        if (made)
            *made = tray.get();
        return std::unique_ptr<TTrayIndicator>(std::move(tray));
    };
}
