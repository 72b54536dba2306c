/*
 * Moves the process into a mount namespace of its own, with the mounts made private, and then
 * mounts, remounts and detaches tmpfs file systems there. enter() records success, or the reason
 * for failure, in file-level state. The mount helpers other than unmount and remountReadOnly
 * refuse to run until enter() has succeeded.
 */
#include "support/PrivateMount.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace {

QString s_reason = QStringLiteral("PrivateMount::enter() was not called");
bool s_entered = false;

QString errorText(const char* step)
{
    return QString::fromLatin1(step) + QStringLiteral(" : ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool PrivateMount::enter()
{
    // A second call after success does nothing, so repeated calls are harmless.
    if (s_entered)
        return true;
    // unshare acts on the calling thread, which is why the header asks for it before any thread
    // starts.
    if (::unshare(CLONE_NEWNS) != 0) {
        s_reason = errorText("unshare(CLONE_NEWNS)");
        return false;
    }
    // Nothing mounted here may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        s_reason = errorText("making the mounts private");
        return false;
    }
    s_entered = true;
    // An empty reason means the namespace is in place.
    s_reason.clear();
    return true;
}

bool PrivateMount::available(QString* reason)
{
    if (reason)
        *reason = s_reason;
    return s_entered;
}

bool PrivateMount::mountTmpfs(const QString& path, qint64 bytes, QString* reason)
{
    if (!available(reason))
        return false;
    // For 1048576 bytes the options read "size=1048576,mode=0755".
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (::mount("zelk-test", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
            options.constData())
        != 0) {
        *reason = errorText("mounting a tmpfs");
        return false;
    }
    return true;
}

bool PrivateMount::remountReadOnly(const QString& path, QString* reason)
{
    if (::mount(nullptr, QFile::encodeName(path).constData(), nullptr,
            MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr)
        != 0) {
        *reason = errorText("remounting read-only");
        return false;
    }
    return true;
}

bool PrivateMount::unmount(const QString& path)
{
    // A lazy detach: the mount leaves the tree at once, even while files on it are still open.
    return ::umount2(QFile::encodeName(path).constData(), MNT_DETACH) == 0;
}
