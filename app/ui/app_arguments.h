// corvane-app's command line.
#pragma once
#include <QString>
#include <QStringList>
#include <optional>

namespace corvane::app {

struct AppArguments {
    bool headless = false;
    bool json = false;        // headless: one JSON object per state change on standard output
    bool connect = false;     // connect at start, as a click would
    QString tokenFile;        // read the access token from here (never from the command line)
    bool showPanel = false;   // open the panel as soon as the app runs
    QString renderPanel;      // draw the panel into this PNG and exit
    double scale = 2;         // device pixels per point for --render-panel
    bool help = false;
    bool version = false;
};

struct ParsedArguments {
    std::optional<AppArguments> args;
    QString error;  // set when args is none
};

ParsedArguments parseAppArguments(const QStringList& argv);  // argv[0] is the program
QString appUsage();

}  // namespace corvane::app
