#include "Common/ConfigFile.h"

#include "Common/LogQuote.h"
#include "Common/SerializedEntryFilter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file's whole content; a missing file is empty.
bool readExisting(const QString& path, QByteArray* content, QString* reason)
{
    content->clear();
    if (!QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = file.errorString();
        return false;
    }
    *content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *reason = file.errorString();
        return false;
    }
    return true;
}

// A private file holding `content` for the settings class to parse: in the temporary directory,
// else beside the configuration file, so that a full or read-only temporary directory does not
// cost every setting.
std::unique_ptr<QTemporaryFile> privateCopy(
    const QByteArray& content, const QString& configPath, QString* reason)
{
    for (const QString& directory : { QDir::tempPath(), QFileInfo(configPath).absolutePath() }) {
        auto file = std::make_unique<QTemporaryFile>(directory + QStringLiteral("/.zelk-config-XXXXXX.conf"));
        const bool written = file->open() && file->write(content) == content.size() && file->flush();
        file->close();
        if (written)
            return file;
    }
    *reason = QStringLiteral("no room for a working copy");
    return nullptr;
}

// The settings class's INI text of `seed` with `values` set on it. Made on a private file: the
// settings class reads the file it writes first, and the configuration file may hold what it
// must not decode.
bool iniText(const QByteArray& seed, const QMap<QString, QVariant>& values, const QString& configPath,
    QByteArray* text, QString* reason)
{
    const std::unique_ptr<QTemporaryFile> file = privateCopy(seed, configPath, reason);
    if (!file)
        return false;
    {
        QSettings settings(file->fileName(), QSettings::IniFormat);
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
        settings.sync();
        // A line of the seed it cannot parse is left out, the rest written all the same.
        if (settings.status() == QSettings::AccessError) {
            *reason = QStringLiteral("working copy not written");
            return false;
        }
    }
    QFile written(file->fileName());
    if (!written.open(QIODevice::ReadOnly)) {
        *reason = written.errorString();
        return false;
    }
    *text = written.readAll();
    if (written.error() != QFileDevice::NoError) {
        *reason = written.errorString();
        return false;
    }
    return true;
}

// Replaces the file's content at once, owner-only, or leaves it as it was. A link stays a link:
// its target is replaced.
bool replaceFile(const QString& path, const QByteArray& text, QString* reason)
{
    QString target = path;
    for (int depth = 0; depth < 40 && QFileInfo(target).isSymLink(); ++depth)
        target = QFileInfo(target).symLinkTarget();
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner
        | QFileDevice::ExeOwner | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
    QFileDevice::Permissions permissions = QFileInfo(target).permissions() & owner;
    if (!QFileInfo::exists(target))
        permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
            | QFileDevice::WriteUser;
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly)) {
        *reason = file.errorString();
        return false;
    }
    // Not committed: the old file stays. The commit does not look at the flush of what was
    // buffered (Qt 5.15): on a full disk it would put an empty file in place of the old one, so
    // the data is flushed, synced and counted on disk first.
    struct stat st { };
    if (!file.setPermissions(permissions) || file.write(text) != text.size() || !file.flush()) {
        *reason = file.errorString();
        return false;
    }
    if (::fsync(file.handle()) != 0 || ::fstat(file.handle(), &st) != 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (st.st_size != text.size()) {
        *reason = QStringLiteral("%1 of %2 bytes written").arg(st.st_size).arg(text.size());
        return false;
    }
    if (!file.commit()) {
        *reason = file.errorString();
        return false;
    }
    return true;
}

} // namespace

ConfigFile::ConfigFile(const QString& path, const Log& log)
    : m_path(path)
    , m_log(log)
{
}

bool ConfigFile::read(QMap<QString, QVariant>* entries, QString* reason)
{
    entries->clear();
    if (!QFileInfo::exists(m_path))
        return true;
    QByteArray content;
    if (!readExisting(m_path, &content, reason))
        return false;

    // The settings class keeps parsed files in a process-wide cache that it trusts while size and
    // time stamp look unchanged, which misses a quick edit of the same size. Parsing a private
    // copy always reads what is on disk now.
    QStringList refused;
    const QByteArray safe = SerializedEntryFilter::withoutSerializedData(content, &refused);
    const std::unique_ptr<QTemporaryFile> snapshot = privateCopy(safe, m_path, reason);
    if (!snapshot)
        return false;
    // Told only of a file read: a save tries an unread file again and would repeat them.
    for (const QString& key : qAsConst(refused))
        logRefusal(key);
    m_loggedRefusals = refused;
    QSettings settings(snapshot->fileName(), QSettings::IniFormat);
    for (const QString& key : settings.allKeys()) {
        QVariant value = settings.value(key);
        if (!value.isValid())
            continue;
        // An unquoted comma makes the settings class read a list; the entry is one text.
        if (value.userType() == QMetaType::QStringList)
            value = value.toStringList().join(QLatin1Char(','));
        entries->insert(key, value);
    }
    return true;
}

bool ConfigFile::write(const QMap<QString, QVariant>& values)
{
    // Made owner-only before anything is written to it; a file that cannot be made is reported
    // by the write below.
    reportOwnerOnly(OwnerOnlyFile::create(m_path));
    // Entries added by hand and not read yet are kept. The settings class sees the file only
    // without what reading refuses; a file that cannot be read is not replaced, so nothing in it
    // is lost.
    QByteArray content;
    QString reason;
    bool written = readExisting(m_path, &content, &reason);
    if (written) {
        QStringList refused;
        const QByteArray seed = SerializedEntryFilter::withoutSerializedData(content, &refused);
        // Entries reading has refused already are not logged again.
        for (const QString& key : qAsConst(refused)) {
            if (!m_loggedRefusals.contains(key))
                logRefusal(key);
        }
        QByteArray text;
        written = iniText(seed, values, m_path, &text, &reason) && replaceFile(m_path, text, &reason);
        if (written)
            m_loggedRefusals.clear();
    }
    if (!written)
        reportNotWritten(reason);
    return written;
}

void ConfigFile::reportNotRead() const
{
    m_log.warning(QStringLiteral("Could not read configuration file : ") + m_path);
}

void ConfigFile::reportNotWritten(const QString& reason) const
{
    m_log.error(
        QStringLiteral("Could not write configuration file : ") + m_path + QStringLiteral(" : ") + reason);
}

void ConfigFile::tighten() const
{
    reportOwnerOnly(OwnerOnlyFile::tighten(m_path));
}

quint64 ConfigFile::identity() const
{
    struct stat st { };
    if (::stat(QFile::encodeName(m_path).constData(), &st) != 0)
        return 0;
    return (quint64(st.st_dev) << 40) ^ quint64(st.st_ino);
}

void ConfigFile::logRefusal(const QString& key) const
{
    m_log.error(QStringLiteral("Ignoring ") + logQuote(key) + QStringLiteral(" in configuration file ")
        + m_path + QStringLiteral(" : serialized data"));
}

void ConfigFile::reportOwnerOnly(OwnerOnlyFile::Outcome outcome) const
{
    if (outcome == OwnerOnlyFile::Outcome::Tightened) {
        m_log.warning(
            QStringLiteral("Configuration file was readable by others, now by its owner only : ") + m_path);
    } else if (outcome == OwnerOnlyFile::Outcome::Failed && QFileInfo(m_path).isFile()) {
        m_log.warning(
            QStringLiteral("Could not make the configuration file readable by its owner only : ") + m_path);
    }
}
