/*
 * Generates PEM certificates by running the openssl command in one directory. makeCa() makes a
 * self-signed CA; makeLeaf() makes a key and a request and signs them with a CA's key under the
 * next serial number. instance() builds two CAs, each with a server and a client leaf, in a
 * temporary directory kept until destruction. The directory constructor keeps a complete earlier
 * set or remakes the trusted one. Steps run in sequence and stop at the first failure, whose
 * message stays in m_error.
 */
#include "support/TestCertificates.h"

#include "support/TestTime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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
    // A function-local static: it is made on the first call, shared by every caller and destroyed
    // at exit along with its directory.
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
    m_path = m_dir->path();
    // Each CA comes before its leaves because makeLeaf signs with the CA's key; serials run 1 to 4
    // in this order.
    const bool ok = makeCa("ca", "Zelk Test CA") && makeLeaf("server", "ca", "127.0.0.1", ServerExtensions)
        && makeLeaf("client", "ca", "zelk-test-device", ClientExtensions) && makeCa("rogue-ca", "Rogue CA")
        && makeLeaf("rogue-server", "rogue-ca", "127.0.0.1", ServerExtensions)
        && makeLeaf("rogue-client", "rogue-ca", "rogue-device", ClientExtensions);
    if (!ok && m_error.isEmpty())
        m_error = QStringLiteral("certificate generation failed");
}

TestCertificates::TestCertificates(const QString& dir)
    : m_path(QDir(dir).absolutePath())
{
    if (!QDir().mkpath(m_path)) {
        m_error = QStringLiteral("cannot create %1").arg(m_path);
        return;
    }
    bool complete = true;
    for (const char* name : { "ca.crt", "ca.key", "server.crt", "server.key", "client.crt", "client.key" })
        complete = complete && QFileInfo(file(name)).size() > 0;
    if (complete)
        return;
    // The CA key is needed to sign: a partial set is made again whole.
    m_serial = 1;
    const bool ok = makeCa("ca", "Zelk Lane CA") && makeLeaf("server", "ca", "127.0.0.1", ServerExtensions)
        && makeLeaf("client", "ca", "zelk-lane-device", ClientExtensions);
    if (!ok && m_error.isEmpty())
        m_error = QStringLiteral("certificate generation failed");
    // Intermediate files are removed even after a failure, so the kept directory holds only the
    // final files.
    for (const QString& leaf : { QStringLiteral("server"), QStringLiteral("client") }) {
        for (const char* suffix : { ".csr", ".ext", ".pkcs8.key" })
            QFile::remove(QDir(m_path).filePath(leaf + QLatin1String(suffix)));
    }
}

TestCertificates::~TestCertificates()
{
    delete m_dir;
}

QString TestCertificates::dir() const
{
    return m_path;
}

QString TestCertificates::file(const char* name) const
{
    return QDir(m_path).filePath(QString::fromLatin1(name));
}

bool TestCertificates::openssl(const QStringList& arguments)
{
    QProcess process;
    // Relative names resolve in the certificate directory, and merged channels put openssl's
    // errors into the message.
    process.setWorkingDirectory(m_path);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    // waitForFinished also returns false when the program could not start, so a missing openssl is
    // reported here through errorString().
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
    QFile out(QDir(m_path).filePath(name));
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
    // The key that req writes goes to name.pkcs8.key; rsa -traditional then writes name.key in the
    // traditional RSA PEM form.
    return writeFile(name + ".ext", extensions)
        && openssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".pkcs8.key", "-out",
            name + ".csr", "-subj", "/CN=" + commonName })
        && openssl({ "x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-set_serial", serial, "-days", "3650", "-out", name + ".crt", "-extfile", name + ".ext" })
        && openssl({ "rsa", "-in", name + ".pkcs8.key", "-out", name + ".key", "-traditional" });
}
