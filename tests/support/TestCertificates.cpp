#include "support/TestCertificates.h"

#include "support/TestTime.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace {

const QByteArray ServerExtensions = "basicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                    "extendedKeyUsage=serverAuth\n"
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
const QByteArray ClientExtensions = "basicConstraints=CA:FALSE\n"
                                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                    "extendedKeyUsage=clientAuth\n";

} // namespace

const TestCertificates& TestCertificates::instance()
{
    static const TestCertificates certificates;
    return certificates;
}

TestCertificates::TestCertificates()
    : m_dir(new QTemporaryDir())
{
    if (!m_dir->isValid()) {
        m_error = QStringLiteral("cannot create a temporary directory");
        return;
    }
    const bool ok = makeCa("ca", "Zelk Test CA") && makeLeaf("server", "ca", "127.0.0.1", ServerExtensions)
        && makeLeaf("client", "ca", "zelk-test-device", ClientExtensions) && makeCa("rogue-ca", "Rogue CA")
        && makeLeaf("rogue-server", "rogue-ca", "127.0.0.1", ServerExtensions)
        && makeLeaf("rogue-client", "rogue-ca", "rogue-device", ClientExtensions);
    if (!ok && m_error.isEmpty())
        m_error = QStringLiteral("certificate generation failed");
}

TestCertificates::~TestCertificates()
{
    delete m_dir;
}

QString TestCertificates::dir() const
{
    return m_dir->path();
}

QString TestCertificates::file(const char* name) const
{
    return m_dir->filePath(QString::fromLatin1(name));
}

bool TestCertificates::openssl(const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(m_dir->path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(TestTime::process()) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        m_error
            = QStringLiteral("openssl %1 failed: %2 %3")
                  .arg(arguments.join(' '), process.errorString(), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool TestCertificates::writeFile(const QString& name, const QByteArray& content)
{
    QFile out(m_dir->filePath(name));
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size()) {
        m_error = QStringLiteral("cannot write %1").arg(out.fileName());
        return false;
    }
    return true;
}

bool TestCertificates::makeCa(const QString& name, const QString& commonName)
{
    return openssl({ "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
        name + ".crt", "-days", "3650", "-subj", "/CN=" + commonName, "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" });
}

bool TestCertificates::makeLeaf(
    const QString& name, const QString& ca, const QString& commonName, const QByteArray& extensions)
{
    const QString serial = QString::number(m_serial++);
    return writeFile(name + ".ext", extensions)
        && openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".pkcs8.key", "-out",
            name + ".csr", "-subj", "/CN=" + commonName })
        && openssl({ "x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-set_serial", serial, "-days", "3650", "-out", name + ".crt", "-extfile", name + ".ext" })
        && openssl({ "rsa", "-in", name + ".pkcs8.key", "-out", name + ".key", "-traditional" });
}
