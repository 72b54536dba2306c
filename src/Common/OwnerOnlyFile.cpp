/*
 * Takes group and other permissions away from regular files; create() asks tighten() first and
 * only makes a file when nothing stands at the path.
 */
#include "Common/OwnerOnlyFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

OwnerOnlyFile::Outcome OwnerOnlyFile::tighten(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st { };
    if (::stat(name.constData(), &st) != 0)
        return errno == ENOENT ? Outcome::Missing : Outcome::Failed;
    // A directory or a device standing at the path is not ours to change.
    if (!S_ISREG(st.st_mode))
        return Outcome::Unchanged;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return Outcome::Unchanged;
    // Owner bits and the setuid, setgid and sticky bits are kept: for example mode 0644 becomes
    // 0600, and 04750 becomes 04700.
    if (::chmod(name.constData(), st.st_mode & (S_IRWXU | S_ISUID | S_ISGID | S_ISVTX)) != 0)
        return Outcome::Failed;
    return Outcome::Tightened;
}

OwnerOnlyFile::Outcome OwnerOnlyFile::create(const QString& path)
{
    const Outcome outcome = tighten(path);
    if (outcome != Outcome::Missing)
        return outcome;
    QDir().mkpath(QFileInfo(path).absolutePath());
    // O_EXCL with mode 0600 means a file made here is never wider than owner-only; if another
    // creator gets in first, EEXIST sends that file through tighten() instead.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? tighten(path) : Outcome::Failed;
    ::close(fd);
    return Outcome::Created;
}
