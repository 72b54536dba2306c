/*
 * Keeps the back office API key in a QSettings store that is opened anew for each call. The store
 * is the native per-user store, or an INI file at the given path when one was given. Writing first
 * makes the store file owner-only through OwnerOnlyFile, then sets and syncs the key and logs a
 * sync that failed. protect tightens an existing store the same way, and one helper logs only the
 * owner-only outcomes that were a tightening or a failure.
 */
#include "backend/ApiKeyStore.h"

#include "Common/Log.h"

#include <QSettings>

namespace Backend {

namespace {

const QString ApiKey = QStringLiteral("apiKey");

} // namespace

ApiKeyStore::ApiKeyStore(const QString& settingsFile, const Log& log)
    : m_settingsFile(settingsFile)
    , m_log(log)
{
}

ApiKeyStore::~ApiKeyStore() = default;

void ApiKeyStore::protect() const
{
    reportOwnerOnly(OwnerOnlyFile::tighten(openSettings()->fileName()));
}

QString ApiKeyStore::read() const
{
    const std::unique_ptr<QSettings> settings = openSettings();
    // A missing key gives an invalid QVariant, whose text is empty.
    return settings->value(ApiKey, QVariant()).toString();
}

void ApiKeyStore::write(const QVariant& value)
{
    const std::unique_ptr<QSettings> settings = openSettings();
    // Owner-only before the key is written to it.
    reportOwnerOnly(OwnerOnlyFile::create(settings->fileName()));
    settings->setValue(ApiKey, value);
    // Syncing now makes status report the outcome of this write before the check below.
    settings->sync();
    if (settings->status() != QSettings::NoError)
        m_log.error(
            QStringLiteral("Could not write the API key to the settings store : ") + settings->fileName());
}

void ApiKeyStore::reportOwnerOnly(OwnerOnlyFile::Outcome outcome) const
{
    const QString path = openSettings()->fileName();
    // Any other outcome is not logged.
    if (outcome == OwnerOnlyFile::Outcome::Tightened)
        m_log.warning(
            QStringLiteral("Settings store was readable by others, now by its owner only : ") + path);
    else if (outcome == OwnerOnlyFile::Outcome::Failed)
        m_log.warning(
            QStringLiteral("Could not make the settings store readable by its owner only : ") + path);
}

std::unique_ptr<QSettings> ApiKeyStore::openSettings() const
{
    if (m_settingsFile.isEmpty()) {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
            QStringLiteral("oruv"), QStringLiteral("zelk-card-bo"));
    }
    return std::make_unique<QSettings>(m_settingsFile, QSettings::IniFormat);
}

} // namespace Backend
