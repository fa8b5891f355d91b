// The painted parts of the panel, each reading the controller when it paints.
#pragma once
#include <QAbstractButton>
#include <QWidget>

namespace corvane::app {

class CorvaneEngine;

// Colours of the panel's text, from the palette.
QColor primaryColour(const QWidget* w);
QColor secondaryColour(const QWidget* w);
QColor toneColour(const QWidget* w, int tone);
QFont panelFont(double px, QFont::Weight weight = QFont::Normal, bool tabular = false);

class Divider : public QWidget {
public:
    explicit Divider(QWidget* parent = nullptr);
protected:
    void paintEvent(QPaintEvent*) override;
};

// Title (route or product name), network detail, and round-trip time and bytes while connected.
class HeaderSection : public QWidget {
public:
    explicit HeaderSection(CorvaneEngine* engine, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {296, 46}; }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    CorvaneEngine* engine_;
};

// "Update vX available  Download", a link to the download page.
class UpdateNotice : public QAbstractButton {
public:
    explicit UpdateNotice(CorvaneEngine* engine, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {296, 30}; }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    CorvaneEngine* engine_;
};

// The live section's header, a button that opens and closes the history.
class LiveHeaderButton : public QAbstractButton {
public:
    LiveHeaderButton(CorvaneEngine* engine, const bool* open, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {296, 44}; }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    CorvaneEngine* engine_;
    const bool* open_;
};

// Scale labels, the bar graph, the legend and the time span.
class HistoryGraph : public QWidget {
public:
    explicit HistoryGraph(CorvaneEngine* engine, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {296, 76}; }
protected:
    void paintEvent(QPaintEvent*) override;
private:
    CorvaneEngine* engine_;
};

}  // namespace corvane::app
