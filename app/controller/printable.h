// Text from outside (the engine, the service, portals) made safe for a log line or a label.
#pragma once
#include <QString>

namespace corvane::app {

// The text with control characters (C0, DEL, C1, line and paragraph separators) replaced by
// spaces, cut to maxChars.
QString printable(const QString& text, int maxChars = 200);

}  // namespace corvane::app
