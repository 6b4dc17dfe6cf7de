// Helpers of the dialog tests: the shipped translations, modal runs driven from inside their loop,
// the check that a dialog's texts went through the translator, and screenshots.
#pragma once

#include "translatorClass.h"
#include "windows/formengine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace dialogtest {

inline std::string shippedLocalizations() {
    return (std::filesystem::path(NYRVO_TEST_DATA_DIR) / ".." / ".." / "localizations").string();
}

// The program's German translation, as the engine would hold it.
inline TTranslator &german() {
    static TTranslator translator("de", shippedLocalizations());
    return translator;
}

// Runs interact on the modal dialog once its loop runs; a dialog the interaction leaves open is ended
// with mrNone after a generous while, so a fault fails the test instead of hanging it.
inline void whenModal(std::function<void(QWidget *dialog)> interact) {
    QTimer::singleShot(0, [interact] {
        QWidget *dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr) << "no modal dialog is shown";
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        interact(dialog);
        if (auto *d = qobject_cast<QDialog *>(dialog); d && d->isVisible()) {
            QPointer<QDialog> guard(d);
            QTimer::singleShot(10000, [guard] {
                if (guard && guard->isVisible()) {
                    ADD_FAILURE() << "the dialog stayed open";
                    guard->done(mrNone);
                }
            });
        }
    });
}

// Every label, button and the caption of the German dialog show the German translation of the
// English dialog's text (looked up by the id of that English text), and differ from it.
inline void expectTranslated(QWidget *english, QWidget *translated, const TTranslator &translator) {
    auto expectText = [&](const QString &en, const QString &de, const QString &what) {
        const std::string text = en.toStdString();
        const std::string expected =
            translator.Translate("test", text, TTranslator::TranslationId(text), false);
        EXPECT_EQ(de.toStdString(), expected) << what.toStdString();
        EXPECT_NE(expected, text) << "no translation for " << what.toStdString() << ": " << text;
    };
    expectText(english->windowTitle(), translated->windowTitle(), "caption");
    int checked = 0;
    for (QWidget *child : english->findChildren<QWidget *>()) {
        QString en;
        QString de;
        if (auto *label = qobject_cast<QLabel *>(child)) {
            en = label->text();
            if (auto *other = translated->findChild<QLabel *>(child->objectName()))
                de = other->text();
        } else if (auto *button = qobject_cast<QAbstractButton *>(child)) {
            en = button->text();
            if (auto *other = translated->findChild<QAbstractButton *>(child->objectName()))
                de = other->text();
        } else {
            continue;
        }
        if (en.isEmpty())
            continue;
        expectText(en, de, child->objectName());
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// A click on the box itself (the middle of a wide check box may lie beyond its text).
inline void clickCheckBox(QAbstractButton *box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Shows the dialog and checks that the wrapped label got the height its lines need.
inline void expectWholeLabel(QWidget *dialog, QLabel *label) {
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    dialog->hide();
}

// Writes the dialog's picture to $NYRVO_SHOTS_DIR/<name>.png when that variable is set.
inline void saveShot(QWidget *widget, const QString &name) {
    const QString dir = qEnvironmentVariable("NYRVO_SHOTS_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    const bool wasVisible = widget->isVisible();
    if (!wasVisible) {
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget));
    }
    const bool saved = widget->grab().save(dir + "/" + name + ".png");
    EXPECT_TRUE(saved) << name.toStdString();
    if (!wasVisible)
        widget->hide();
}

} // namespace dialogtest
