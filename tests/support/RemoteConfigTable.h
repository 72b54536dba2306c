#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

class Config;

// What a configuration sent by a peer must do to the store, whichever way it comes in: config/set
// over MQTT or the back office's heartbeat answer. A _data() table; each test sends the row's
// entries its own way, then checks.
class RemoteConfigTable {
public:
    // Columns: "entries" (QJsonArray of {"name", "value"}, the back office's form), "stored"
    // (QJsonObject of key and value the store holds afterwards and publishes), "refused"
    // (QStringList: keys the one warning line names, whose stored values stay as they were),
    // "refusedCount" (int), "unknownKeys" (int: keys the program does not read that the store
    // holds afterwards; -1: not checked).
    static void addData();

    // The current row's entries as {"section": {"name": value}}, config/set's form.
    static QJsonObject nested();
    // The current row's entries as they stand.
    static QJsonArray entries();
    // The values of the current row's refused keys, before the entries are sent.
    static QMap<QString, QVariant> refusedValues(const Config& config);
    // Empty when the store, the configuration it publishes and the warnings show what the current
    // row asks for; else what differs.
    static QString mismatch(const Config& config, const QJsonObject& published,
        const QMap<QString, QVariant>& refusedBefore, const QStringList& warnings);
};
