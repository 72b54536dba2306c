#pragma once

#include "Common/ConfigKeys.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// Judges configuration that a peer sends (over MQTT or from the back office) before the store
// takes it; both ways in follow the same rules. A key the program reads (ConfigKeys) takes only a
// value of its kind: a whole number for a number (1 to 65535 for a port), true or false for a
// flag, a text of at most MaxTextLength characters for a text (a port written in a URL 1 to
// 65535, the broker's host not empty, a topic base not empty and without wildcards); numbers and
// flags are also taken in the text form that the configuration file gives them. Any other key is
// stored as it comes, a text, number or flag, or an object or array as its compact JSON text, of
// at most MaxTextLength characters; the store holds at most MaxOtherKeys such keys, those of the
// file among them. Every key is "section/name" of at most MaxKeyLength characters. No I/O.
class ConfigValidator {
public:
    static constexpr int MaxTextLength = ConfigKeys::MaxTextLength;
    static constexpr int MaxKeyLength = 256;
    static constexpr int MaxOtherKeys = 64;
    // Refused keys named in the warning line of a message; the rest are counted.
    static constexpr int NamedRefusals = 5;

    struct Entry {
        QString key; // "section/name"
        QJsonValue value;
    };

    struct Refusal {
        QString key; // "section/name", or what stood in its place
        QString reason;
    };

    // `storedKeys`: the keys the store holds now.
    explicit ConfigValidator(const QStringList& storedKeys);

    // The entries that may be stored, in order, each with the value to store; every other one is
    // appended to `refused`. A key the program does not read and the store does not hold yet
    // takes one of the places left for such keys, also for later calls.
    QList<Entry> accepted(const QList<Entry>& entries, QList<Refusal>* refused);
    // The same for {"section": {"name": value}}.
    QJsonObject accepted(const QJsonObject& json, QList<Refusal>* refused);

    // Empty when `value` may be stored under `key` as far as key and value go, else why not.
    // The count of other keys is not looked at.
    static QString check(const QString& key, const QJsonValue& value);

    // The one warning text for a message's refusals: their number and the first few of them.
    static QString refusalText(const QList<Refusal>& refused);

private:
    // {"section": {"name": value}} as entries, in order; a member that is not a section is
    // appended to `refused`.
    static QList<Entry> entries(const QJsonObject& json, QList<Refusal>* refused);
    // The entries as {"section": {"name": value}}.
    static QJsonObject toJson(const QList<Entry>& entries);

    QSet<QString> m_stored;
    int m_otherKeys = 0;
};
