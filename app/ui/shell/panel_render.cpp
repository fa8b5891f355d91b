/*
 * Builds a temporary panel, shows it without putting it on screen so that it gets a real layout,
 * and paints it into an image that can be saved as PNG.
 */
#include "panel_render.h"

#include <QPainter>

#include "globe/corvane_globe_view.h"
#include "panel/menu_bar_view.h"

namespace corvane::app {

QImage renderPanel(CorvaneEngine* engine, double scale, bool showHistory) {
    MenuBarView view(engine);
    view.setShowPerfGraph(showHistory);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();  // lays out and starts the globe's camera
    view.adjustSize();
    // Sized in device pixels: a 296 by 400 panel at scale 2 gives 592 by 800. The pixel ratio set
    // next lets the view go on painting in its own units.
    QImage img((view.size() * scale), QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(scale);
    img.fill(view.palette().color(QPalette::Window));
    view.render(&img);
    return img;
}

bool writePanelPng(CorvaneEngine* engine, const QString& path, double scale, QString* error) {
    const QImage img = renderPanel(engine, scale);
    if (img.save(path, "PNG")) return true;
    if (error) *error = QStringLiteral("could not write %1").arg(path);
    return false;
}

}  // namespace corvane::app
