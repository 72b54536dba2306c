#include "Common/Config.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"
#include "Common/SerializedEntryFilter.h"

#include <QJsonArray>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryFile>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const Log s_log(QStringLiteral("Config"));
const QString kMask = QStringLiteral("****");

// Equal when the new value, converted to the held value's type, equals it; a key not held
// (invalid value) equals only another invalid value.
bool sameValue(const QVariant& held, const QVariant& value)
{
    if (!held.isValid() || !value.isValid())
        return held.isValid() == value.isValid();
    QVariant converted = value;
    if (!converted.convert(held.userType()))
        return false;
    return converted == held;
}

// A stored value must read back as one value: nothing that get() would hand out as "no value"
// in place of the default, and nothing the file cannot hold as one entry.
bool isScalar(const QVariant& value)
{
    if (!value.isValid())
        return false;
    switch (value.userType()) {
    case QMetaType::Nullptr:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QJsonValue:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
    case QMetaType::QJsonDocument:
        return false;
    default:
        return true;
    }
}

// Types the file holds as text. The settings class writes any other type as serialized data,
// which reading refuses.
bool isText(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QRect:
    case QMetaType::QSize:
    case QMetaType::QPoint:
        return true;
    default:
        return false;
    }
}

bool isSecretName(const QString& key)
{
    const QString name = key.section(QLatin1Char('/'), -1).toLower();
    return name.contains(QLatin1String("password")) || name.contains(QLatin1String("passwd"))
        || name.endsWith(QLatin1String("pin"));
}

bool isScalar(const QJsonValue& value)
{
    return value.isString() || value.isDouble() || value.isBool();
}

QString scalarText(const QJsonValue& value)
{
    return value.toVariant().toString();
}

// Identity of the file now at `path` (0 when there is none), to tell a replaced file from the
// watched one.
quint64 fileIdentity(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return (quint64(st.st_dev) << 40) ^ quint64(st.st_ino);
}

void logRefusal(const QString& key, const QString& filename)
{
    s_log.error(QStringLiteral("Ignoring ") + logQuote(key) + QStringLiteral(" in configuration file ")
        + filename + QStringLiteral(" : serialized data"));
}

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
std::unique_ptr<QTemporaryFile> privateCopy(const QByteArray& content, const QString& configPath)
{
    for (const QString& directory : { QDir::tempPath(), QFileInfo(configPath).absolutePath() }) {
        auto file = std::make_unique<QTemporaryFile>(directory + QStringLiteral("/.zelk-config-XXXXXX.conf"));
        const bool written = file->open() && file->write(content) == content.size() && file->flush();
        file->close();
        if (written)
            return file;
    }
    return nullptr;
}

// The settings class's INI text of `seed` with `values` set on it. Made on a private file: the
// settings class reads the file it writes first, and the configuration file may hold what it
// must not decode.
bool iniText(const QByteArray& seed, const QMap<QString, QVariant>& values, const QString& configPath,
    QByteArray* text, QString* reason)
{
    const std::unique_ptr<QTemporaryFile> file = privateCopy(seed, configPath);
    if (!file) {
        *reason = QStringLiteral("no room for a working copy");
        return false;
    }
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

Config::Config(const QString& filename, const QMap<QString, QVariant>& defaults, QObject* parent)
    : QObject(parent)
    , m_filename(filename)
    , m_config(defaults)
    , m_defaults(defaults)
{
    if (!QFileInfo::exists(m_filename)) {
        s_log.line(QtWarningMsg, QStringLiteral("Creating default config file : ") + m_filename);
        save();
    } else {
        // The file holds the broker's password and the maintenance PIN.
        reportOwnerOnly(OwnerOnlyFile::tighten(m_filename));
    }
    load();

    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Config::onFileChanged);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Config::onDirectoryChanged);
    const QString directory = QFileInfo(m_filename).absolutePath();
    if (QFileInfo(directory).isDir())
        m_watcher.addPath(directory);
    watch();
}

QVariant Config::get(const QString& key) const
{
    const auto override = m_overrides.constFind(key);
    if (override != m_overrides.constEnd())
        return *override;
    const auto stored = m_config.constFind(key);
    if (stored != m_config.constEnd())
        return *stored;
    return m_defaults.value(key);
}

void Config::set(const QString& key, const QVariant& value)
{
    if (!store(key, value))
        return;
    emit configChanged(QMap<QString, QVariant> { { key, value } });
    save();
}

void Config::set(const QMap<QString, QVariant>& values)
{
    QMap<QString, QVariant> changes;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (store(it.key(), it.value()))
            changes.insert(it.key(), it.value());
    }
    if (changes.isEmpty())
        return;
    emit configChanged(changes);
    save();
}

bool Config::store(const QString& key, const QVariant& value)
{
    if (!isValidKey(key)) {
        s_log.warning(QStringLiteral("Ignoring malformed key : ") + logQuote(key));
        return false;
    }
    if (!isScalar(value)) {
        s_log.warning(QStringLiteral("Ignoring ") + logQuote(key) + QStringLiteral(" : not a single value"));
        return false;
    }
    if (!isText(value)) {
        s_log.warning(
            QStringLiteral("Ignoring ") + logQuote(key) + QStringLiteral(" : not a text or number"));
        return false;
    }
    const auto stored = m_config.constFind(key);
    if (stored != m_config.constEnd() && sameValue(*stored, value))
        return false;
    m_overrides.remove(key);
    m_config.insert(key, value);
    return true;
}

bool Config::contains(const QMap<QString, QVariant>& changes, const QString& pattern)
{
    const QRegularExpression expression(pattern);
    if (!expression.isValid())
        return false;
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        if (expression.match(it.key()).hasMatch())
            return true;
    }
    return false;
}

QStringList Config::keys() const
{
    return m_config.keys();
}

QDateTime Config::lastModified() const
{
    return QFileInfo(m_filename).lastModified();
}

void Config::print() const
{
    const QString dashes(60, QLatin1Char('-'));
    const QStringList all = keys();
    int width = 0;
    for (const QString& key : all)
        width = qMax(width, key.size());

    s_log.info(dashes);
    s_log.info(QStringLiteral(" SETTINGS (") + m_filename + QStringLiteral(")"));
    s_log.info(dashes);
    for (const QString& key : all) {
        s_log.info(QStringLiteral(" %1 : %2").arg(key.leftJustified(width), maskedText(key, get(key))));
    }
    s_log.info(dashes);
}

QJsonObject Config::toJson() const
{
    QJsonObject result;
    QMap<QString, QVariantMap> sections;
    for (auto it = m_config.constBegin(); it != m_config.constEnd(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        if (slash < 0) {
            // An entry outside any section stands at the top level, beside the sections.
            result.insert(it.key(), QJsonValue::fromVariant(it.value()));
            continue;
        }
        // The rest of the key is the name, so that deeper keys do not collapse onto each other.
        sections[it.key().left(slash)].insert(it.key().mid(slash + 1), it.value());
    }
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it)
        result.insert(it.key(), QJsonObject::fromVariantMap(it.value()));
    return result;
}

void Config::fromJson(const QJsonObject& json)
{
    QMap<QString, QVariant> flat;
    for (auto section = json.constBegin(); section != json.constEnd(); ++section) {
        if (!section.value().isObject()) {
            s_log.warning(
                QStringLiteral("Ignoring ") + logQuote(section.key()) + QStringLiteral(" : not a section"));
            continue;
        }
        const QJsonObject entries = section.value().toObject();
        for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry) {
            const QString key = section.key() + QLatin1Char('/') + entry.key();
            const QJsonValue value = entry.value();
            if (!isValidKey(key) || section.key().isEmpty() || entry.key().isEmpty()) {
                s_log.warning(QStringLiteral("Ignoring malformed key : ") + logQuote(key));
                continue;
            }
            if (value.isNull() || value.isUndefined() || value.isArray() || value.isObject()) {
                s_log.warning(
                    QStringLiteral("Ignoring ") + logQuote(key) + QStringLiteral(" : not a single value"));
                continue;
            }
            flat.insert(key, value.toVariant());
        }
    }

    QMap<QString, QVariant> changes;
    for (auto it = flat.constBegin(); it != flat.constEnd(); ++it) {
        if (!sameValue(m_config.value(it.key()), it.value())) {
            m_config.insert(it.key(), it.value());
            changes.insert(it.key(), it.value());
        }
    }
    if (!changes.isEmpty()) {
        save();
        emit configChanged(changes);
    }
}

void Config::addOverrides(const QMap<QString, QVariant>& overrides)
{
    for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it)
        m_overrides.insert(it.key(), it.value());
}

void Config::addDefaults(const QMap<QString, QVariant>& defaults)
{
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        m_defaults.insert(it.key(), it.value());
}

QMap<QString, QVariant> Config::defaults() const
{
    return m_defaults;
}

QString Config::filename() const
{
    return m_filename;
}

bool Config::isValidKey(const QString& key)
{
    return !key.isEmpty() && !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/'))
        && !key.contains(QLatin1String("//")) && !key.contains(QLatin1Char('\\'));
}

QString Config::maskedText(const QString& key, const QVariant& value)
{
    const QString text = value.toString();
    if (text.isEmpty())
        return text;
    if (isSecretName(key))
        return kMask;
    if (text.contains(QLatin1String("://"))) {
        QUrl url(text);
        if (url.isValid() && !url.password().isEmpty()) {
            url.setPassword(kMask);
            return url.toString();
        }
    }
    return text;
}

QMap<QString, QVariant> Config::masked(const QMap<QString, QVariant>& values)
{
    QMap<QString, QVariant> result = values;
    for (auto it = result.begin(); it != result.end(); ++it) {
        const QString text = maskedText(it.key(), it.value());
        if (text != it.value().toString())
            it.value() = text;
    }
    return result;
}

QJsonValue Config::maskedJson(const QJsonValue& value)
{
    if (value.isString())
        return maskedText(QString(), value.toString());
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array.replace(i, maskedJson(array.at(i)));
        return array;
    }
    if (!value.isObject())
        return value;
    QJsonObject object = value.toObject();
    const QJsonValue entryName = object.value(QStringLiteral("name"));
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool secret = it.key().compare(QLatin1String("apiKey"), Qt::CaseInsensitive) == 0
            || isSecretName(it.key())
            || (it.key() == QLatin1String("value") && entryName.isString()
                && isSecretName(entryName.toString()));
        if (secret && isScalar(it.value()) && !scalarText(it.value()).isEmpty())
            it.value() = kMask;
        else
            it.value() = maskedJson(it.value());
    }
    return object;
}

QMap<QString, QVariant> Config::readFile()
{
    QMap<QString, QVariant> result;
    QFile file(m_filename);
    if (!file.exists())
        return result;
    if (!file.open(QIODevice::ReadOnly)) {
        s_log.warning(QStringLiteral("Could not read configuration file : ") + m_filename);
        return result;
    }
    const QByteArray content = file.readAll();
    file.close();

    // The settings class keeps parsed files in a process-wide cache that it trusts while size and
    // time stamp look unchanged, which misses a quick edit of the same size. Parsing a private
    // copy always reads what is on disk now.
    QStringList refused;
    const QByteArray safe = SerializedEntryFilter::withoutSerializedData(content, &refused);
    for (const QString& key : qAsConst(refused))
        logRefusal(key, m_filename);
    m_loggedRefusals = refused;
    const std::unique_ptr<QTemporaryFile> snapshot = privateCopy(safe, m_filename);
    if (!snapshot) {
        s_log.warning(QStringLiteral("Could not read configuration file : ") + m_filename);
        return result;
    }
    QSettings settings(snapshot->fileName(), QSettings::IniFormat);
    for (const QString& key : settings.allKeys()) {
        QVariant value = settings.value(key);
        if (!value.isValid())
            continue;
        // An unquoted comma makes the settings class read a list; the entry is one text.
        if (value.userType() == QMetaType::QStringList)
            value = value.toStringList().join(QLatin1Char(','));
        result.insert(key, value);
    }
    return result;
}

QMap<QString, QVariant> Config::mergeFile()
{
    QMap<QString, QVariant> changes;
    const QMap<QString, QVariant> file = readFile();
    for (auto it = file.constBegin(); it != file.constEnd(); ++it) {
        const auto known = m_fileValues.constFind(it.key());
        if (known != m_fileValues.constEnd() && sameValue(*known, it.value()))
            continue;
        if (!sameValue(m_config.value(it.key()), it.value())) {
            m_config.insert(it.key(), it.value());
            changes.insert(it.key(), it.value());
        }
    }
    m_fileValues = file;
    return changes;
}

void Config::load()
{
    const QMap<QString, QVariant> changes = mergeFile();
    if (!changes.isEmpty())
        emit configChanged(changes);
}

void Config::save()
{
    m_watcher.removePath(m_filename);
    // Made owner-only before anything is written to it; a file that cannot be made is reported
    // by the write below.
    reportOwnerOnly(OwnerOnlyFile::create(m_filename));
    // Entries added by hand and not read yet are kept. The settings class sees the file only
    // without what reading refuses; a file that cannot be read is not replaced, so nothing in it
    // is lost.
    QByteArray content;
    QString reason;
    bool written = readExisting(m_filename, &content, &reason);
    if (written) {
        QStringList refused;
        const QByteArray seed = SerializedEntryFilter::withoutSerializedData(content, &refused);
        // Entries reading has refused already are not logged again.
        for (const QString& key : qAsConst(refused)) {
            if (!m_loggedRefusals.contains(key))
                logRefusal(key, m_filename);
        }
        QByteArray text;
        written
            = iniText(seed, m_config, m_filename, &text, &reason) && replaceFile(m_filename, text, &reason);
        if (written) {
            m_loggedRefusals.clear();
            m_fileValues = m_config;
        }
    }
    if (!written)
        s_log.error(QStringLiteral("Could not write configuration file : ") + m_filename
            + QStringLiteral(" : ") + reason);
    watch();
}

void Config::reportOwnerOnly(OwnerOnlyFile::Outcome outcome) const
{
    if (outcome == OwnerOnlyFile::Outcome::Tightened) {
        s_log.warning(QStringLiteral("Configuration file was readable by others, now by its owner only : ")
            + m_filename);
    } else if (outcome == OwnerOnlyFile::Outcome::Failed && QFileInfo(m_filename).isFile()) {
        s_log.warning(QStringLiteral("Could not make the configuration file readable by its owner only : ")
            + m_filename);
    }
}

void Config::watch()
{
    const quint64 identity = fileIdentity(m_filename);
    const bool watched = m_watcher.files().contains(m_filename);
    if (watched && identity == m_watchedIdentity)
        return;
    if (watched)
        m_watcher.removePath(m_filename);
    m_watchedIdentity = 0;
    if (identity != 0 && m_watcher.addPath(m_filename))
        m_watchedIdentity = identity;
}

void Config::onFileChanged(const QString& path)
{
    Q_UNUSED(path)
    const QMap<QString, QVariant> changes = mergeFile();
    if (!changes.isEmpty()) {
        emit configFileChanged();
        emit configChanged(changes);
    }
    // An editor that replaces the file ends the old watch.
    watch();
}

void Config::onDirectoryChanged(const QString& path)
{
    Q_UNUSED(path)
    // A file deleted and created again, or renamed over the old one, shows up here.
    const quint64 identity = fileIdentity(m_filename);
    if (identity != 0 && identity != m_watchedIdentity)
        onFileChanged(m_filename);
}
