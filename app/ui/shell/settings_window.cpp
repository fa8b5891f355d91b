/*
 * Edits the controller's settings through a form that holds its own copy of them. load() fills the
 * widgets from the controller once, at the end of construction, and apply() writes them back on
 * Save. Cancelling therefore leaves the controller as it was. apply() puts the steps that can be
 * refused first and shows the reason in the dialog.
 */
#include "settings_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/controller/corvane_engine.h"
#include "app/controller/platform/autostart.h"

namespace corvane::app {

// The pattern splits host from port and limits the port to five digits, so the conversion to int
// can't overflow; 70000 passes the pattern and fails the range check. Surrounding blanks are
// ignored.
bool isValidRelayAddress(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+):([0-9]{1,5})$"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch()) return false;
    const int port = m.captured(2).toInt();
    if (port < 1 || port > 65535) return false;
    QString host = m.captured(1);
    // The brackets are stripped before parsing, so [::1]:443 is tested as ::1.
    if (host.startsWith('[')) return !QHostAddress(host.mid(1, host.size() - 2)).isNull();
    if (host.startsWith('-') || host.startsWith('.') || host.endsWith('-') || host.contains(QLatin1String(".."))) return false;
    return host.size() <= 253;
}

SettingsWindow::SettingsWindow(CorvaneEngine* engine, QWidget* parent) : QDialog(parent), engine_(engine) {
    setWindowTitle(QStringLiteral("Corvane WiFi Settings"));
    auto* form = new QFormLayout;
    token_ = new QLineEdit(this);
    token_->setEchoMode(QLineEdit::Password);
    // The stored token is not shown; the field starts empty, and leaving it so keeps the present
    // one.
    token_->setPlaceholderText(QStringLiteral("unchanged"));
    form->addRow(QStringLiteral("Access token"), token_);
    relay_ = new QComboBox(this);
    form->addRow(QStringLiteral("Relay"), relay_);
    custom_ = new QLineEdit(this);
    custom_->setPlaceholderText(QStringLiteral("relay.example.net:8443"));
    form->addRow(QStringLiteral("Custom relay"), custom_);
    carriers_ = new QSpinBox(this);
    carriers_->setRange(kMinCarrierCount, kMaxCarrierCount);
    form->addRow(QStringLiteral("Carrier connections"), carriers_);
    autoRoute_ = new QCheckBox(QStringLiteral("Point the system proxy at the tunnel when connected"), this);
    form->addRow(QString(), autoRoute_);
    keepProxy_ = new QCheckBox(QStringLiteral("Keep the proxy on while the tunnel is down (no direct traffic)"), this);
    keepProxy_->setToolTip(QStringLiteral("Otherwise programs go direct after 10 s without a working tunnel"));
    form->addRow(QString(), keepProxy_);
    atLogin_ = new QCheckBox(QStringLiteral("Start at login"), this);
    form->addRow(QString(), atLogin_);
    problem_ = new QLabel(this);
    problem_->setStyleSheet(QStringLiteral("color: rgb(255, 69, 58);"));
    problem_->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        // A refused form stays open, so the user can read the reason and correct it.
        if (apply()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(relay_, &QComboBox::currentIndexChanged, this,
            [this] { custom_->setEnabled(relay_->currentData().toString() == QLatin1String("custom")); });
    auto* col = new QVBoxLayout(this);
    col->addLayout(form);
    col->addWidget(problem_);
    col->addWidget(buttons);
    // Comes last because it writes to the widgets created above, problem_ included.
    load();
}

void SettingsWindow::load() {
    relay_->clear();
    relay_->addItem(QStringLiteral("Automatic (fastest)"), QStringLiteral("auto"));
    // The label is for show; the id stored as item data is what findData() and apply() work with.
    for (const PopPreset& p : engine_->globalPops()) relay_->addItem(p.label + QStringLiteral(" (") + p.region + ')', p.id);
    relay_->addItem(QStringLiteral("Custom address"), QStringLiteral("custom"));
    const int index = relay_->findData(engine_->selectedPopId());
    // findData() gives -1 for an id that isn't in the list, and the first entry, Automatic, is
    // selected instead. Saving then stores that choice.
    relay_->setCurrentIndex(index < 0 ? 0 : index);
    custom_->setText(engine_->customServer());
    custom_->setEnabled(engine_->selectedPopId() == QLatin1String("custom"));
    // A count outside the limits shows as the nearest one and is stored that way on the next save.
    carriers_->setValue(std::clamp(engine_->carrierCount(), kMinCarrierCount, kMaxCarrierCount));
    autoRoute_->setChecked(engine_->autoRouteWiFi());
    keepProxy_->setChecked(engine_->keepProxyWhenDown());
    atLogin_->setChecked(isAutostartEnabled());
    token_->clear();
    problem_->clear();
}

// Both steps that can fail, the address check and the login entry, come before the first setter,
// so a false return leaves the controller's settings unchanged.
bool SettingsWindow::apply() {
    const QString choice = relay_->currentData().toString();
    const QString custom = custom_->text().trimmed();
    if (choice == QLatin1String("custom") && !isValidRelayAddress(custom)) {
        problem_->setText(QStringLiteral("Enter the custom relay as host:port, for example relay.example.net:8443"));
        return false;
    }
    QString error;
    if (!setAutostartEnabled(atLogin_->isChecked(), QCoreApplication::applicationFilePath(), &error)) {
        problem_->setText(error);
        return false;
    }
    // An address in the field is stored even when another relay is chosen, so it is there to come
    // back to. An empty field under another choice leaves the stored address alone.
    if (!custom.isEmpty() || choice == QLatin1String("custom")) engine_->setCustomServer(custom);
    engine_->setSelectedPopId(choice);
    engine_->setCarrierCount(carriers_->value());
    engine_->setAutoRouteWiFi(autoRoute_->isChecked());
    engine_->setKeepProxyWhenDown(keepProxy_->isChecked());
    if (!token_->text().trimmed().isEmpty()) engine_->setAccessToken(token_->text().trimmed());
    // Drops the typed token from the field once it has been handed over.
    token_->clear();
    problem_->clear();
    return true;
}

}  // namespace corvane::app
