/*
 * Wraps one QSettings object; the constructors differ only in where it stores: the user's native
 * location or a given INI file.
 */
#include "settings_store.h"

namespace corvane::app {

QSettingsStore::QSettingsStore()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Corvane"),
                                            QStringLiteral("Corvane"))) {}

QSettingsStore::QSettingsStore(const QString& iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

QVariant QSettingsStore::value(const QString& key) const { return settings_->value(key); }

void QSettingsStore::setValue(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    // Writes the change out now instead of leaving it to the event loop, so a crash soon
    // afterwards does not lose it.
    settings_->sync();
}

}  // namespace corvane::app
