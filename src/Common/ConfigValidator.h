#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

// Judges configuration that comes from a peer against the table of defaults: only the table's
// keys are taken, each with a value of its key's kind (taken from the default's type): a whole
// number for a number key (1 to 65535 for a port), true or false for a flag, text of at most
// MaxTextLength characters for a text key (a port given in a URL also 1 to 65535, the broker's
// host not empty, a topic ("mqtt/base", "topics/...") not empty and without wildcards). Numbers
// and flags are also taken in the text form that the configuration file gives them. No I/O.
class ConfigValidator {
public:
    static constexpr int MaxTextLength = 4096;

    struct Refusal {
        QString key; // "section/name", or the section alone when it is not an object
        QString reason;
    };

    explicit ConfigValidator(const QMap<QString, QVariant>& defaults);

    // The entries of {"section": {"name": value}} that may be stored; every other member is
    // appended to `refused`.
    QJsonObject accepted(const QJsonObject& json, QList<Refusal>* refused) const;
    // Empty when `value` may be stored under `key`, else why not.
    QString check(const QString& key, const QJsonValue& value) const;

private:
    enum class Kind { Text, Url, Topic, Host, Number, Port, Flag };

    QMap<QString, Kind> m_kinds;
};
