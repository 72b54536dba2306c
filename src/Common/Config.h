#pragma once

#include "Common/ConfigFile.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

// The program's configuration store. A value comes from the command-line overrides, else from the
// stored values (defaults, then the file, then run-time changes), else from the defaults. Every
// change made through the store rewrites the file (INI), keeping entries added to it by hand;
// edits made to the file on disk are picked up through a watch and announced. GUI thread only.
class Config : public QObject {
    Q_OBJECT
public:
    explicit Config(
        const QString& filename, const QMap<QString, QVariant>& defaults, QObject* parent = nullptr);

    QVariant get(const QString& key) const;
    // No effect when the value equals the stored one. Otherwise drops the key's override, stores the
    // value, emits configChanged and rewrites the file. An invalid, null or non-scalar value, one
    // the file would not hold as text (a date, a URL), or a malformed key is refused with a warning.
    void set(const QString& key, const QVariant& value);
    // The same for several keys at once, with one configChanged of all the changes and one rewrite
    // of the file.
    void set(const QMap<QString, QVariant>& values);
    // True when a key of `changes` contains a match of the regular expression `pattern`.
    static bool contains(const QMap<QString, QVariant>& changes, const QString& pattern);
    QStringList keys() const;
    QDateTime lastModified() const;
    // Logs the effective configuration, secrets masked.
    void print() const;
    QJsonObject toJson() const;
    // Applies {"section": {"name": value}}; nulls, arrays, objects and members that are not sections
    // are ignored with a warning.
    void fromJson(const QJsonObject& json);
    void addOverrides(const QMap<QString, QVariant>& overrides);
    void addDefaults(const QMap<QString, QVariant>& defaults);
    QMap<QString, QVariant> defaults() const;
    QString filename() const;

    // The value as it may appear in a log line: passwords, PINs and the passwords of URLs masked.
    static QString maskedText(const QString& key, const QVariant& value);
    static QMap<QString, QVariant> masked(const QMap<QString, QVariant>& values);
    // A JSON body as it may appear in a log line: members named like secrets (and API keys),
    // {"name": key, "value": v} entries of secret keys, and URL passwords masked, at any depth.
    static QJsonValue maskedJson(const QJsonValue& value);
    // Keys the settings file would store under another name are malformed: file and memory must
    // keep the same keys.
    static bool isValidKey(const QString& key);

signals:
    void configChanged(const QMap<QString, QVariant>& changes);
    void configFileChanged();

private:
    // Takes the file's entries that differ into the stored values and gives the changes; false,
    // with the reason, when the file cannot be read, which changes nothing but m_fileRead.
    bool mergeFile(QMap<QString, QVariant>* changes, QString* reason);
    void load();
    // Writes the stored values; a file that cannot be written whole stays as it was, and the
    // values stay in memory for the next save. A file not read yet is read first, and is not
    // written while it cannot be.
    void save();
    // Tells of stored values the file's entries changed.
    void announceFileChanges(const QMap<QString, QVariant>& changes);
    // Stores the value as set() does, without telling anyone or writing; false when it refused
    // the value or it was stored already.
    bool store(const QString& key, const QVariant& value);
    void watch();
    void onFileChanged(const QString& path);
    void onDirectoryChanged(const QString& path);

    QString m_filename;
    QMap<QString, QVariant> m_config;
    QMap<QString, QVariant> m_defaults;
    QMap<QString, QVariant> m_overrides;
    // What the file holds as far as the store knows, read or written last: an entry the file
    // still holds unchanged is no outside edit, even where memory holds a change not written yet.
    QMap<QString, QVariant> m_fileValues;
    // Whether the file's entries are taken as it stands now; an unread file would lose them all
    // to the stored values at a save.
    bool m_fileRead = false;
    // Keys changed here since the last save that was written: newer than the file, when it is
    // read late.
    QSet<QString> m_unsaved;
    ConfigFile m_file;
    QFileSystemWatcher m_watcher;
    quint64 m_watchedIdentity = 0;
};
