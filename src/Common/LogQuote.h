#pragma once

#include <QByteArray>
#include <QString>

// Input from a peer (MQTT payloads, HTTP bodies, camera posts, command output, back-office
// answers) as a log line may quote it: at most LogQuoteBytes bytes of it, so that a flood of
// large messages cannot fill the board's storage through the log. Longer input is cut at a
// character boundary and followed by its total length in bytes: "<first 4 KiB>... (N bytes)".

constexpr int LogQuoteBytes = 4096;

QString logQuote(const QByteArray& input);
QString logQuote(const QString& input);
// `shown` stands for input of `totalBytes` bytes (a masked copy, say), whose length is reported.
QString logQuote(const QByteArray& shown, qint64 totalBytes);
