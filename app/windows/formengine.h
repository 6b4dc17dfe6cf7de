// What the secondary windows take from the engine component, their modal results, and the text helpers
// they share.
#pragma once

#include <QDialog>
#include <QString>

#include <string>

class TTranslator;
namespace kelpo {
class TConfiguration;
}

// The engine component as a window sees it: its translator and its settings store (either may be
// null, when a window then shows its English texts and writes no setting).
struct TFormEngine {
    TTranslator *translator = nullptr;
    kelpo::TConfiguration *configuration = nullptr;
};

// Modal results, numbered as the main window's callers expect them.
enum TModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
};

// A modal window of the program: closing it any other way than by its buttons (the title bar, Escape)
// ends it with mrCancel.
class TModalForm : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    void reject() override { done(mrCancel); }
};

namespace formengine {

// The engine translator's text for a window's control: the English default when there is none.
QString TranslateText(const TFormEngine &engine, const char *className, const char *id,
                      const char *englishDefault);
// The main window's translatestring as a QString.
QString MainText(const char *id, const char *englishDefault);
// The text with each "%d" replaced by the number and "%%" by "%". A translated text is not trusted as a
// printf format: any other "%" stays as it is.
QString FormatNumber(const QString &text, int number);
// Trims characters up to and including the blank from both ends.
QString TrimBlanks(const QString &text);

} // namespace formengine
