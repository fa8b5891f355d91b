// The panel drawn offscreen into a PNG, for screenshots, tests and bug reports.
#pragma once
#include <QImage>
#include <QString>

namespace corvane::app {

class CorvaneEngine;

QImage renderPanel(CorvaneEngine* engine, double scale, bool showHistory = true);
bool writePanelPng(CorvaneEngine* engine, const QString& path, double scale, QString* error);

}  // namespace corvane::app
