#pragma once

#include "Common/OwnerOnlyFile.h"

#include <QString>
#include <QVariant>

#include <memory>

class Log;
class QSettings;

namespace Backend {

// The back office's API key, kept apart from the database in the per-user settings store of
// organisation "oruv", application "zelk-card-bo", readable by its owner only. A store object is
// opened for each read or write and closed right after.
class ApiKeyStore {
public:
    // `settingsFile`, when given, is an INI file that stands in for the per-user store; `log`
    // outlives this object.
    ApiKeyStore(const QString& settingsFile, const Log& log);
    ~ApiKeyStore();

    // A store already there is made owner-only, as a start does.
    void protect() const;
    // Always text: empty when there is none.
    QString read() const;
    // Written owner-only; a store that cannot be written is logged.
    void write(const QVariant& value);

private:
    std::unique_ptr<QSettings> openSettings() const;
    // Logs what making the settings store owner-only did, when it matters.
    void reportOwnerOnly(OwnerOnlyFile::Outcome outcome) const;

    const QString m_settingsFile;
    const Log& m_log;
};

} // namespace Backend
