#pragma once

#include "peers/BackOffice.h"

#include <QFile>
#include <QObject>
#include <QString>

// What the back office received, as a file a person reads while the lane runs: one line per
// request, with the time, the route (or the path of a request that is no route), the status it
// was answered ("silent" or "dropped" when it got none) and, for a transaction, its type, id and
// card uid:
//
//   2024-05-02T10:14:03.512 transaction 201 type=ISSUANCE transactionUid=5c0e... cardUid=045A...
class BackOfficeLog : public QObject {
    Q_OBJECT

public:
    // Starts the file afresh; isOpen() tells whether it could.
    BackOfficeLog(BackOffice& backOffice, const QString& path, QObject* parent = nullptr);

    bool isOpen() const { return m_file.isOpen(); }
    QString errorString() const { return m_file.errorString(); }

    // One request's line, without the time.
    static QString describe(
        BackOffice::Route route, const TlsServer::Request& request, const TlsServer::Answer& answer);

private:
    void write(BackOffice::Route route, const TlsServer::Request& request, const TlsServer::Answer& answer);

    QFile m_file;
};
