// The per-user settings store, under flat keys.
#pragma once
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>

namespace corvane::app {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual QVariant value(const QString& key) const = 0;  // invalid when absent
    virtual void setValue(const QString& key, const QVariant& value) = 0;
};

// QSettings in its native format (INI under XDG_CONFIG_HOME on Linux, user defaults on macOS).
class QSettingsStore final : public SettingsStore {
public:
    QSettingsStore();
    explicit QSettingsStore(const QString& iniPath);  // tests: a file of their own
    QVariant value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;

private:
    std::unique_ptr<QSettings> settings_;
};

}  // namespace corvane::app
