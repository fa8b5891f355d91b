/*
 * Stores one credential in the system keychain, in a file, or in the keychain with the file as
 * fallback. Keychain jobs are asynchronous, so they are run on a local event loop with a time
 * limit to give a blocking read and write. Reads return a status along with the text, which lets
 * the fallback store and its callers tell a missing entry from a store that did not answer.
 */
#include "credential_store.h"

#include <qt6keychain/keychain.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace corvane::app {
namespace {

// Runs a keychain job to completion on a local event loop, bounded by timeoutMs.
bool runJob(QKeychain::Job& job, int timeoutMs) {
    // While this loop runs, other events of the thread are handled too, so callers can be
    // re-entered during a keychain call.
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job.start();
    // A job that finishes inside start() has already called quit(), which has no effect on a loop
    // that is not running; exec() would then wait for the whole timeout.
    if (!finished) loop.exec();
    return finished;
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service, QString key, int timeoutMs)
    : service_(std::move(service)), key_(std::move(key)), timeoutMs_(timeoutMs) {}

CredentialRead KeychainCredentialStore::read() {
    QKeychain::ReadPasswordJob job(service_);
    // The job lives on the stack, so it must not delete itself when it finishes, as keychain jobs
    // do by default.
    job.setAutoDelete(false);
    // Without a usable keychain the job fails instead of letting the library store the text
    // unencrypted.
    job.setInsecureFallback(false);
    job.setKey(key_);
    if (!runJob(job, timeoutMs_)) return {CredentialRead::Status::timedOut, {}};
    if (job.error() == QKeychain::NoError) return {CredentialRead::Status::found, job.textData()};
    if (job.error() == QKeychain::EntryNotFound) return {CredentialRead::Status::notFound, {}};
    // Any other error, such as a denied access or no keychain service, is kept apart from
    // notFound, because an entry may still exist.
    return {CredentialRead::Status::unavailable, {}};
}

bool KeychainCredentialStore::write(const QString& value, QString* error) {
    QKeychain::WritePasswordJob job(service_);
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(key_);
    job.setTextData(value);
    if (!runJob(job, timeoutMs_)) {
        if (error) *error = QStringLiteral("credential store did not answer");
        return false;
    }
    if (job.error() != QKeychain::NoError) {
        if (error) *error = job.errorString();
        return false;
    }
    return true;
}

FileCredentialStore::FileCredentialStore(QString path) : path_(std::move(path)) {}

CredentialRead FileCredentialStore::read() {
    QFile f(path_);
    // Checked before opening, so that a missing file is reported as notFound and an unreadable one
    // as unavailable.
    if (!f.exists()) return {CredentialRead::Status::notFound, {}};
    if (!f.open(QIODevice::ReadOnly)) return {CredentialRead::Status::unavailable, {}};
    // Reads at most 65536 bytes and trims the ends, so a trailing newline in the file does not
    // become part of the value.
    return {CredentialRead::Status::found, QString::fromUtf8(f.read(64 * 1024)).trimmed()};
}

bool FileCredentialStore::write(const QString& value, QString* error) {
    const QFileInfo info(path_);
    QDir().mkpath(info.absolutePath());
    // Limits the directory to its owner; the result is not checked, so a failure here does not
    // stop the write.
    QFile::setPermissions(info.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSaveFile f(path_);
    // The permissions are narrowed before the value is written, and the file takes its final name
    // only at commit(). Any failing step leaves the previous file in place.
    if (!f.open(QIODevice::WriteOnly) ||
        !f.setPermissions(QFile::ReadOwner | QFile::WriteOwner) || f.write(value.toUtf8()) < 0 || !f.commit()) {
        if (error) *error = QStringLiteral("could not write %1: %2").arg(path_, f.errorString());
        return false;
    }
    return true;
}

// A file that does not exist counts as removed.
bool FileCredentialStore::remove() { return !QFile::exists(path_) || QFile::remove(path_); }

FallbackCredentialStore::FallbackCredentialStore(std::unique_ptr<CredentialStore> primary,
                                                 std::unique_ptr<FileCredentialStore> file)
    : primary_(std::move(primary)), file_(std::move(file)) {}

CredentialRead FallbackCredentialStore::read() {
    const CredentialRead r = primary_->read();
    if (r.status == CredentialRead::Status::found) return r;
    const CredentialRead f = file_->read();
    if (f.status == CredentialRead::Status::found) return f;
    // With no value in either place, the primary's status is returned, so a timeout or an
    // unavailable keychain is not hidden behind the file's notFound.
    return r;
}

bool FallbackCredentialStore::write(const QString& value, QString* error) {
    // The primary's message is not requested, because its failure is not final: the file is tried
    // next, and only an error there reaches the caller.
    if (primary_->write(value, nullptr)) {
        // Drops the older copy, which read() would otherwise return whenever the keychain gives no
        // value.
        file_->remove();
        return true;
    }
    return file_->write(value, error);
}

std::unique_ptr<CredentialStore> makeDefaultCredentialStore() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Corvane");
    // Throw-away runs (the local demo, tests) keep their token away from the user's keychain.
    if (qEnvironmentVariable("CORVANE_TOKEN_STORE") == QLatin1String("file"))
        return std::make_unique<FileCredentialStore>(dir + QStringLiteral("/token"));
    // Both branches use the same token path, so a file written by one is also found by the other.
    return std::make_unique<FallbackCredentialStore>(std::make_unique<KeychainCredentialStore>(),
                                                     std::make_unique<FileCredentialStore>(dir + QStringLiteral("/token")));
}

}  // namespace corvane::app
