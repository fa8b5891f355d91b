/*
 * Cuts the text first and then overwrites control characters one for one, so replacing them does
 * not change the length.
 */
#include "printable.h"

namespace corvane::app {

QString printable(const QString& text, int maxChars) {
    QString out = text.left(maxChars);
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029) c = QLatin1Char(' ');
    }
    return out;
}

}  // namespace corvane::app
