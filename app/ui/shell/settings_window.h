// The settings window: access token (masked), relay choice, carriers, automatic proxy routing and
// start at login. Changes are applied to the controller when the user saves.
#pragma once
#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace corvane::app {

class CorvaneEngine;

// host:port with a host name or address and a port 1-65535; a bracketed IPv6 address is allowed.
bool isValidRelayAddress(const QString& text);

class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    explicit SettingsWindow(CorvaneEngine* engine, QWidget* parent = nullptr);
    // Applies the form; false (and the reason shown) when something is not accepted.
    bool apply();

private:
    void load();
    CorvaneEngine* engine_;
    QLineEdit* token_;
    QComboBox* relay_;
    QLineEdit* custom_;
    QSpinBox* carriers_;
    QCheckBox* autoRoute_;
    QCheckBox* keepProxy_;
    QCheckBox* atLogin_;
    QLabel* problem_;
};

}  // namespace corvane::app
