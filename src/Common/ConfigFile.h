#pragma once

#include "Common/Log.h"
#include "Common/OwnerOnlyFile.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// The configuration store's INI file on disk. It is read through a private copy, so that neither
// the settings class's cache nor an entry holding serialized data reaches the store, and written
// whole or not at all, owner-only, keeping the entries added to it by hand. What goes wrong is
// logged on the store's behalf, through its `log`. GUI thread only.
class ConfigFile {
public:
    ConfigFile(const QString& path, const Log& log);

    // The file's entries in slash form, each as text; none when there is no file. False, with the
    // reason, when it cannot be read: an unread file is no file without entries. Entries holding
    // serialized data are left out, with an error each.
    bool read(QMap<QString, QVariant>* entries, QString* reason);
    // Sets `values` on the file's present content and puts the result in its place at once; a
    // link stays a link. False, logged with the reason, when it cannot be written whole: the old
    // file then stays as it was.
    bool write(const QMap<QString, QVariant>& values);
    // Log that the file was not read, or not written and why.
    void reportNotRead() const;
    void reportNotWritten(const QString& reason) const;
    // Takes the group's and others' permissions away from an existing file, and says so.
    void tighten() const;
    // Identity of the file now at the path (0 when there is none), to tell a replaced file from
    // a watched one.
    quint64 identity() const;

private:
    void logRefusal(const QString& key) const;
    // Logs what making the file owner-only did, when it matters.
    void reportOwnerOnly(OwnerOnlyFile::Outcome outcome) const;

    QString m_path;
    Log m_log;
    // Keys refused in the file that are logged already, so that a write does not log them again.
    QStringList m_loggedRefusals;
};
