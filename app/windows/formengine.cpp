/*
 * Gives the dialogs their translated texts and two small string helpers, converting between UTF-8
 * and QString. TranslateText goes through the engine's own translator, MainText through a static
 * call that needs no engine.
 */
#include "windows/formengine.h"

#include "translatorClass.h"

namespace formengine {

QString TranslateText(const TFormEngine &engine, const char *className, const char *id,
                      const char *englishDefault) {
    if (!engine.translator)
        return QString::fromUtf8(englishDefault);
    // Translate takes the default before the id, the reverse of this function's own order.
    return QString::fromStdString(engine.translator->Translate(className, englishDefault, id, false));
}

QString MainText(const char *id, const char *englishDefault) {
    return QString::fromStdString(translatorClass::translatestring(id, englishDefault));
}

QString FormatNumber(const QString &text, int number) {
    QString out;
    out.reserve(text.size() + 8);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // With 5, "%d of 100%% %s" becomes "5 of 100% %s"; a "%" at the very end is copied as it
        // is.
        if (text[i] == u'%' && i + 1 < text.size()) {
            if (text[i + 1] == u'd') {
                out += QString::number(number);
                ++i;
                continue;
            }
            if (text[i + 1] == u'%') {
                out += u'%';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

QString TrimBlanks(const QString &text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // Tabs and line breaks go as well, a no-break space (U+00A0) stays; a text of blanks alone
    // gives an empty one.
    while (first < last && text[first].unicode() <= u' ')
        ++first;
    while (last > first && text[last - 1].unicode() <= u' ')
        --last;
    return text.mid(first, last - first);
}

} // namespace formengine
