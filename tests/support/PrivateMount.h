#pragma once

#include <QString>
#include <QtGlobal>

// Small file systems of a test's own: a full disk, a read-only one. The test program moves into
// a mount namespace of its own first thing in main(), before any thread exists; its tmpfs mounts
// are then seen by nobody else and vanish with it. Needs the right to mount (root).
class PrivateMount {
public:
    // Call before anything starts a thread. False when the namespace cannot be had; available()
    // then tells why.
    static bool enter();
    // True in a namespace of the process's own; `reason` tells why not.
    static bool available(QString* reason);

    // A tmpfs of `bytes` (whole pages) at `path`, an existing directory.
    static bool mountTmpfs(const QString& path, qint64 bytes, QString* reason);
    static bool remountReadOnly(const QString& path, QString* reason);
    static bool unmount(const QString& path);
};
