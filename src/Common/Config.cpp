/*
 * Holds the program's configuration as flat "section/name" values in three layers: overrides over
 * stored values over defaults, which get reads in that order. Stored values come from and go to
 * one file through m_file. A change through set or fromJson is marked unsaved, announced with
 * configChanged and written back. A QFileSystemWatcher on the file and its directory merges
 * outside edits and announces them too. mergeFile compares the file with what was last read from
 * it (m_fileValues), so only entries edited in the file replace stored ones. Values meant for logs
 * and JSON are masked when their key names a secret or a URL in them has a password.
 */
#include "Common/Config.h"

#include "Common/Log.h"
#include "Common/LogQuote.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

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
    // The new value is converted to the held type first: the text "8" equals a held int 8, while
    // "x" against an int does not convert and counts as different.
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
    // Containers, JSON values and null are refused; every other valid type counts as one value and
    // then still has to pass isText.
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
    // Only the last key part counts, in any case: "mqtt/Password" and "maintenance/pin" are
    // secret, "pin/host" is not, and any name ending in "pin", such as "spin", is too.
    const QString name = key.section(QLatin1Char('/'), -1).toLower();
    return name.contains(QLatin1String("password")) || name.contains(QLatin1String("passwd"))
        || name.endsWith(QLatin1String("pin"));
}

// The JSON counterpart used by maskedJson: only a string, number or boolean is replaced by the
// mask.
bool isScalar(const QJsonValue& value)
{
    return value.isString() || value.isDouble() || value.isBool();
}

QString scalarText(const QJsonValue& value)
{
    return value.toVariant().toString();
}

} // namespace

Config::Config(const QString& filename, const QMap<QString, QVariant>& defaults, QObject* parent)
    : QObject(parent)
    , m_filename(filename)
    , m_config(defaults)
    , m_defaults(defaults)
    , m_file(filename, s_log)
{
    // A missing file is written from the defaults at once, so that load and the watch have a file
    // to work on.
    if (!QFileInfo::exists(m_filename)) {
        s_log.line(QtWarningMsg, QStringLiteral("Creating default config file : ") + m_filename);
        save();
    } else {
        // The file holds the broker's password and the maintenance PIN.
        m_file.tighten();
    }
    // Changes that load announces with configChanged reach no slot yet, as nothing can be
    // connected to an object still under construction.
    load();

    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &Config::onFileChanged);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &Config::onDirectoryChanged);
    // The directory is watched too, since a file deleted and created again, or renamed over, ends
    // the watch on the file itself.
    const QString directory = QFileInfo(m_filename).absolutePath();
    if (QFileInfo(directory).isDir())
        m_watcher.addPath(directory);
    watch();
}

QVariant Config::get(const QString& key) const
{
    // Overrides win over stored values, and stored values over defaults; a key in none of them
    // gives an invalid QVariant.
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
    // Nothing is announced or written when store refuses the value or it equals the stored one.
    if (!store(key, value))
        return;
    // The change is announced before the file is written, so listeners see the new value even if
    // the write fails.
    emit configChanged(QMap<QString, QVariant> { { key, value } });
    save();
}

void Config::set(const QMap<QString, QVariant>& values)
{
    // Only entries that store accepted are announced, all in one signal, and the file is written
    // once for them.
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
    // A value equal to the stored one after conversion is no change, e.g. "5" stored over the int
    // 5 returns false.
    const auto stored = m_config.constFind(key);
    if (stored != m_config.constEnd() && sameValue(*stored, value))
        return false;
    // Storing drops any override of the key, so get returns the new value at once; m_unsaved marks
    // the key as newer than the file until a write succeeds.
    m_overrides.remove(key);
    m_config.insert(key, value);
    m_unsaved.insert(key);
    return true;
}

bool Config::contains(const QMap<QString, QVariant>& changes, const QString& pattern)
{
    // The pattern may match anywhere in a key, e.g. "^mqtt/" against "mqtt/host"; an invalid
    // pattern matches nothing.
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
    // The stored keys, which include the defaults given to the constructor but not keys added only
    // through addDefaults or addOverrides.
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
        // Each value passes through maskedText, so secret keys and URL passwords appear as the
        // mask.
        s_log.info(QStringLiteral(" %1 : %2").arg(key.leftJustified(width), maskedText(key, get(key))));
    }
    s_log.info(dashes);
}

QJsonObject Config::toJson() const
{
    QJsonObject result;
    QMap<QString, QVariantMap> sections;
    for (auto it = m_config.constBegin(); it != m_config.constEnd(); ++it) {
        // Split at the first slash: "log/level" goes into section "log" as "level", "a/b/c" into
        // section "a" as "b/c".
        const int slash = it.key().indexOf(QLatin1Char('/'));
        if (slash < 0) {
            // An entry outside any section stands at the top level, beside the sections.
            result.insert(it.key(), QJsonValue::fromVariant(it.value()));
            continue;
        }
        // The rest of the key is the name, so that deeper keys do not collapse onto each other.
        sections[it.key().left(slash)].insert(it.key().mid(slash + 1), it.value());
    }
    // Sections are inserted after the top-level entries, so a section replaces a top-level entry
    // of the same name.
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it)
        result.insert(it.key(), QJsonObject::fromVariantMap(it.value()));
    return result;
}

void Config::fromJson(const QJsonObject& json)
{
    QMap<QString, QVariant> flat;
    for (auto section = json.constBegin(); section != json.constEnd(); ++section) {
        // Top-level entries that are not objects are skipped with a warning.
        if (!section.value().isObject()) {
            s_log.warning(
                QStringLiteral("Ignoring ") + logQuote(section.key()) + QStringLiteral(" : not a section"));
            continue;
        }
        const QJsonObject entries = section.value().toObject();
        for (auto entry = entries.constBegin(); entry != entries.constEnd(); ++entry) {
            const QString key = section.key() + QLatin1Char('/') + entry.key();
            const QJsonValue value = entry.value();
            // A malformed joined key, such as one holding a backslash or "//", or an empty part
            // refuses only that entry.
            if (!isValidKey(key) || section.key().isEmpty() || entry.key().isEmpty()) {
                s_log.warning(QStringLiteral("Ignoring malformed key : ") + logQuote(key));
                continue;
            }
            // Numbers arrive from JSON as doubles; sameValue converts them to the stored type
            // before comparing.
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
        // Overrides are left in place here, so get keeps returning an override of a changed key.
        if (!sameValue(m_config.value(it.key()), it.value())) {
            m_config.insert(it.key(), it.value());
            m_unsaved.insert(it.key());
            changes.insert(it.key(), it.value());
        }
    }
    // Here the file is written before configChanged is emitted, the reverse of the order in set.
    if (!changes.isEmpty()) {
        save();
        emit configChanged(changes);
    }
}

void Config::addOverrides(const QMap<QString, QVariant>& overrides)
{
    // Overrides live only in memory; storing a key removes its override, and nothing writes them
    // to the file.
    for (auto it = overrides.constBegin(); it != overrides.constEnd(); ++it)
        m_overrides.insert(it.key(), it.value());
}

void Config::addDefaults(const QMap<QString, QVariant>& defaults)
{
    // Later defaults replace earlier ones of the same key and only fill get's last step; they
    // enter neither the stored values nor the file.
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
    // e.g. "log/level" passes; "", "/log", "log/", "log//level" and a key with a backslash fail.
    return !key.isEmpty() && !key.startsWith(QLatin1Char('/')) && !key.endsWith(QLatin1Char('/'))
        && !key.contains(QLatin1String("//")) && !key.contains(QLatin1Char('\\'));
}

QString Config::maskedText(const QString& key, const QVariant& value)
{
    const QString text = value.toString();
    // An empty value stays empty, so an unset secret shows as blank rather than masked.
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
        // Only entries whose text changed are replaced, so the rest keep their type; masked ones
        // become strings.
        if (text != it.value().toString())
            it.value() = text;
    }
    return result;
}

QJsonValue Config::maskedJson(const QJsonValue& value)
{
    // A bare string has no key, so only a password in a URL within it can be masked.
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
    // In an entry like {"name": "mqtt/password", "value": "x"} the value is masked because of the
    // name beside it.
    const QJsonValue entryName = object.value(QStringLiteral("name"));
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool secret = it.key().compare(QLatin1String("apiKey"), Qt::CaseInsensitive) == 0
            || isSecretName(it.key())
            || (it.key() == QLatin1String("value") && entryName.isString()
                && isSecretName(entryName.toString()));
        // A secret that is empty or not a single value is not replaced: an empty text stays empty
        // and a container is walked instead.
        if (secret && isScalar(it.value()) && !scalarText(it.value()).isEmpty())
            it.value() = kMask;
        else
            it.value() = maskedJson(it.value());
    }
    return object;
}

bool Config::mergeFile(QMap<QString, QVariant>* changes, QString* reason)
{
    QMap<QString, QVariant> file;
    if (!m_file.read(&file, reason)) {
        // What the file holds now is unknown: it is not taken as empty, and m_fileValues stays.
        m_fileRead = false;
        return false;
    }
    for (auto it = file.constBegin(); it != file.constEnd(); ++it) {
        // A change made here since the last save is newer than a file that could not be read.
        if (!m_fileRead && m_unsaved.contains(it.key()))
            continue;
        // An entry equal to the last read file value was not edited there, so a stored value that
        // differs is kept; e.g. a level set to 2 whose write failed survives a file still saying
        // 1.
        const auto known = m_fileValues.constFind(it.key());
        if (known != m_fileValues.constEnd() && sameValue(*known, it.value()))
            continue;
        // Only entries that differ from the stored values replace them and are reported; keys
        // dropped from the file stay in the stored values.
        if (!sameValue(m_config.value(it.key()), it.value())) {
            m_config.insert(it.key(), it.value());
            changes->insert(it.key(), it.value());
        }
    }
    // The file as read becomes the reference for the next comparison.
    m_fileValues = file;
    m_fileRead = true;
    return true;
}

void Config::load()
{
    QMap<QString, QVariant> changes;
    QString reason;
    // mergeFile's reason is not used here; m_file reports the failed read.
    if (!mergeFile(&changes, &reason))
        m_file.reportNotRead();
    if (!changes.isEmpty())
        emit configChanged(changes);
}

void Config::save()
{
    // The file's watch is taken off during the write so the write is not taken for an outside
    // edit; watch() puts it back, also on a new file.
    m_watcher.removePath(m_filename);
    QMap<QString, QVariant> fileChanges;
    QString reason;
    // Changes found in that read are merged into the stored values first, written with them, and
    // announced after the watch is back.
    if (!m_fileRead && !mergeFile(&fileChanges, &reason)) {
        // Written now, the stored values would replace every entry the file holds.
        m_file.reportNotWritten(reason);
    } else if (m_file.write(m_config)) {
        // After a successful write the file holds exactly the stored values; a failed write keeps
        // m_unsaved, so those keys win over the file in the next merge.
        m_fileValues = m_config;
        m_unsaved.clear();
    }
    watch();
    announceFileChanges(fileChanges);
}

void Config::announceFileChanges(const QMap<QString, QVariant>& changes)
{
    if (changes.isEmpty())
        return;
    emit configFileChanged();
    emit configChanged(changes);
}

void Config::watch()
{
    // Identity 0 means there is no file to watch; a watch on the same identity is kept, one on a
    // different identity is replaced.
    const quint64 identity = m_file.identity();
    const bool watched = m_watcher.files().contains(m_filename);
    if (watched && identity == m_watchedIdentity)
        return;
    if (watched)
        m_watcher.removePath(m_filename);
    m_watchedIdentity = 0;
    // m_watchedIdentity stays 0 when adding the path fails, so the next directory change with a
    // file present rereads it through onFileChanged.
    if (identity != 0 && m_watcher.addPath(m_filename))
        m_watchedIdentity = identity;
}

void Config::onFileChanged(const QString& path)
{
    // Only m_filename is ever added as a file, so path carries nothing new.
    Q_UNUSED(path)
    QMap<QString, QVariant> changes;
    QString reason;
    if (!mergeFile(&changes, &reason))
        m_file.reportNotRead();
    announceFileChanges(changes);
    // An editor that replaces the file ends the old watch.
    watch();
}

void Config::onDirectoryChanged(const QString& path)
{
    Q_UNUSED(path)
    // A file deleted and created again, or renamed over the old one, shows up here.
    const quint64 identity = m_file.identity();
    // Only a file present under a new identity is reread; a deletion (identity 0) or a change to
    // other files in the directory is ignored.
    if (identity != 0 && identity != m_watchedIdentity)
        onFileChanged(m_filename);
}
