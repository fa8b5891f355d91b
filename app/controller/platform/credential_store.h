// Where the access token is kept: the platform's credential store, or a file only the user can
// read where no store answers. The token is never logged.
#pragma once
#include <QString>
#include <memory>
#include <optional>

namespace corvane::app {

struct CredentialRead {
    // timedOut: the store exists but did not answer in time (a keyring locked at login): worth
    // asking again, unlike unavailable.
    enum class Status { found, notFound, unavailable, timedOut } status = Status::notFound;
    QString value;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialRead read() = 0;
    // Returns false when the value could not be stored; a message (never the value) in error.
    virtual bool write(const QString& value, QString* error) = 0;
};

// Secret Service on Linux, Keychain on macOS (QtKeychain). Blocks while the store answers.
class KeychainCredentialStore final : public CredentialStore {
public:
    explicit KeychainCredentialStore(QString service = QStringLiteral("Corvane"),
                                     QString key = QStringLiteral("cr_access_token"), int timeoutMs = 10000);
    CredentialRead read() override;
    bool write(const QString& value, QString* error) override;

private:
    QString service_, key_;
    int timeoutMs_;
};

// A file with mode 0600 (its folder 0700).
class FileCredentialStore final : public CredentialStore {
public:
    explicit FileCredentialStore(QString path);
    CredentialRead read() override;
    bool write(const QString& value, QString* error) override;
    bool remove();
    const QString& path() const { return path_; }

private:
    QString path_;
};

// The keychain when it answers, the file otherwise. A value stored in the keychain removes the
// file copy, so no clear copy is left behind.
class FallbackCredentialStore final : public CredentialStore {
public:
    FallbackCredentialStore(std::unique_ptr<CredentialStore> primary, std::unique_ptr<FileCredentialStore> file);
    CredentialRead read() override;
    bool write(const QString& value, QString* error) override;

private:
    std::unique_ptr<CredentialStore> primary_;
    std::unique_ptr<FileCredentialStore> file_;
};

// The default chain: keychain, then <config dir>/Corvane/token.
std::unique_ptr<CredentialStore> makeDefaultCredentialStore();

}  // namespace corvane::app
