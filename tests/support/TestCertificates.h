#pragma once

#include <QString>

class QTemporaryDir;

// PEM files for TLS tests, made once per test process with the openssl command in a temporary
// directory that lives until the process ends:
//  - a test CA, a server certificate for 127.0.0.1 and localhost and a client certificate (with
//    an RSA key in the traditional PEM form) signed by it;
//  - a second, untrusted CA with its own server and client certificates for the same names.
class TestCertificates {
public:
    // Generates the files on first call; check isValid() (error() says what failed).
    static const TestCertificates& instance();
    // The CA, server and client files alone, in `dir`, which keeps them: files made by an earlier
    // run are used again, so that a peer restarted on them stays trusted.
    explicit TestCertificates(const QString& dir);

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString dir() const;

    QString caCert() const { return file("ca.crt"); }
    QString caKey() const { return file("ca.key"); }
    QString serverCert() const { return file("server.crt"); }
    QString serverKey() const { return file("server.key"); }
    QString clientCert() const { return file("client.crt"); }
    QString clientKey() const { return file("client.key"); }

    QString untrustedCaCert() const { return file("rogue-ca.crt"); }
    QString untrustedServerCert() const { return file("rogue-server.crt"); }
    QString untrustedServerKey() const { return file("rogue-server.key"); }
    QString untrustedClientCert() const { return file("rogue-client.crt"); }
    QString untrustedClientKey() const { return file("rogue-client.key"); }

    // Path of a file in the directory that does not exist.
    QString missingFile() const { return file("missing.pem"); }

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
    ~TestCertificates();

private:
    TestCertificates();
    QString file(const char* name) const;
    bool openssl(const QStringList& arguments);
    bool writeFile(const QString& name, const QByteArray& content);
    bool makeCa(const QString& name, const QString& commonName);
    bool makeLeaf(
        const QString& name, const QString& ca, const QString& commonName, const QByteArray& extensions);

    QTemporaryDir* m_dir = nullptr;
    QString m_path;
    QString m_error;
    int m_serial = 1;
};
