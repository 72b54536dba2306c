/*
 * Holds the data for one data-driven test of remote configuration updates, together with its
 * checks. addData declares the columns and rows. The other methods read the current row with
 * QFETCH, so they only work inside the test function that uses this data. A test takes
 * refusedValues before applying entries(), sends or compares nested() as the published form, and
 * ends with mismatch(), where an empty result means the row passed.
 */
#include "support/RemoteConfigTable.h"

#include "Common/Config.h"
#include "Common/ConfigKeys.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

QJsonObject entry(const QString& name, const QJsonValue& value)
{
    return QJsonObject { { QStringLiteral("name"), name }, { QStringLiteral("value"), value } };
}

// A QJsonDocument cannot hold a bare value, so the value is wrapped in an array: 1500 prints as
// "[1500]".
QString text(const QJsonValue& value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact));
}

} // namespace

void RemoteConfigTable::addData()
{
    // Per row: the entries sent, the values expected to be stored, the keys expected to be
    // refused, the count the refusal log line should give, and how many stored keys ConfigKeys
    // does not know.
    QTest::addColumn<QJsonArray>("entries");
    QTest::addColumn<QJsonObject>("stored");
    QTest::addColumn<QStringList>("refused");
    QTest::addColumn<int>("refusedCount");
    QTest::addColumn<int>("unknownKeys");

    QTest::newRow("a key of a section of its own")
        << QJsonArray { entry("evil/anything", "goes") } << QJsonObject { { "evil/anything", "goes" } }
        << QStringList() << 0 << 1;
    QTest::newRow("an object under a key the terminal does not read")
        << QJsonArray { entry("evil/nested", QJsonObject { { "a", QJsonArray { 1, "b" } } }) }
        << QJsonObject { { "evil/nested", R"({"a":[1,"b"]})" } } << QStringList() << 0 << 1;
    QTest::newRow("the update client's topic")
        << QJsonArray { entry("topics/update", "oruv/update") }
        << QJsonObject { { "topics/update", "oruv/update" } } << QStringList() << 0 << 0;

    QJsonArray many;
    // Zero-padded names run from extra/k00 to extra/k79. The row expects the first 64 stored and
    // the other 16 refused, with k64 to k68 among the keys named in the log.
    for (int i = 0; i < 80; ++i)
        many.append(entry(QStringLiteral("extra/k%1").arg(i, 2, 10, QLatin1Char('0')), i));
    QTest::newRow("80 new keys the terminal does not read")
        << many << QJsonObject { { "extra/k00", 0 }, { "extra/k63", 63 } }
        << QStringList { "extra/k64", "extra/k65", "extra/k66", "extra/k67", "extra/k68" } << 16 << 64;

    // One character over ConfigKeys::MaxTextLength, so a length check on text values has to refuse
    // it.
    const QString overLimit(ConfigKeys::MaxTextLength + 1, QLatin1Char('o'));
    QTest::newRow("refused values beside a good one")
        << QJsonArray { entry("card-bo/hbPolicy", overLimit), entry("cameras/triggerDelayMsec", 1500),
               entry("mqtt/port", 0), entry("mqtt/host", ""), entry("mqtt/base", "oruv/#"),
               entry("evil/long", overLimit) }
        << QJsonObject { { "cameras/triggerDelayMsec", 1500 } }
        << QStringList { "card-bo/hbPolicy", "mqtt/port", "mqtt/host", "mqtt/base", "evil/long" } << 5 << 0;
    QTest::newRow("a wildcard in the update client's topic")
        << QJsonArray { entry("topics/update", "oruv/+/update"), entry("barrier/timeout", 700) }
        << QJsonObject { { "barrier/timeout", 700 } } << QStringList { "topics/update" } << 1 << 0;
}

QJsonArray RemoteConfigTable::entries()
{
    QFETCH(QJsonArray, entries);
    return entries;
}

// Groups "section/key" names into one object per section: "mqtt/port" = 0 becomes
// {"mqtt":{"port":0}}. A repeated name keeps its last value.
QJsonObject RemoteConfigTable::nested()
{
    QMap<QString, QJsonObject> sections;
    for (const QJsonValue& element : entries()) {
        const QString name = element.toObject().value(QStringLiteral("name")).toString();
        sections[name.section(QLatin1Char('/'), 0, 0)].insert(
            name.section(QLatin1Char('/'), 1), element.toObject().value(QStringLiteral("value")));
    }
    QJsonObject result;
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

// Snapshot taken before the update, so mismatch() can check that refused keys kept their old
// values.
QMap<QString, QVariant> RemoteConfigTable::refusedValues(const Config& config)
{
    QFETCH(QStringList, refused);
    QMap<QString, QVariant> values;
    for (const QString& key : refused)
        values.insert(key, config.get(key));
    return values;
}

QString RemoteConfigTable::mismatch(const Config& config, const QJsonObject& published,
    const QMap<QString, QVariant>& refusedBefore, const QStringList& warnings)
{
    QFETCH(QJsonObject, stored);
    QFETCH(QStringList, refused);
    QFETCH(int, refusedCount);
    QFETCH(int, unknownKeys);

    QStringList faults;
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        const QString key = it.key();
        // Compared as JSON, so a stored number only matches a number of the same value.
        const QJsonValue held = QJsonValue::fromVariant(config.get(key));
        if (held != it.value())
            faults << key + QStringLiteral(" holds ") + text(held);
        // The published form is nested by section, the same shape nested() builds.
        const QJsonValue listed = published.value(key.section(QLatin1Char('/'), 0, 0))
                                      .toObject()
                                      .value(key.section(QLatin1Char('/'), 1));
        if (listed != it.value())
            faults << key + QStringLiteral(" published as ") + text(listed);
        if (!config.keys().contains(key))
            faults << key + QStringLiteral(" not listed");
    }
    // Saved: a store that reads the file anew finds them.
    const Config reread(config.filename(), QMap<QString, QVariant>());
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it) {
        if (reread.get(it.key()).toString() != it.value().toVariant().toString())
            faults << it.key() + QStringLiteral(" saved as ") + reread.get(it.key()).toString().left(40);
    }
    for (auto it = refusedBefore.constBegin(); it != refusedBefore.constEnd(); ++it) {
        if (config.get(it.key()) != it.value())
            faults << it.key() + QStringLiteral(" changed to ") + config.get(it.key()).toString().left(40);
    }

    // Every refusal is expected on one warning line of this form, and none when the row expects no
    // refusals.
    const QStringList lines = warnings.filter(QStringLiteral("Configuration entries refused : "));
    if (refusedCount == 0) {
        if (!lines.isEmpty())
            faults << QStringLiteral("refusals logged: ") + lines.join(QLatin1Char('\n')).left(400);
    } else if (lines.size() != 1) {
        faults << QStringLiteral("%1 lines of refusals").arg(lines.size());
    } else {
        const QString line = lines.first();
        // The line must carry the refused count right after the prefix, for example "Configuration
        // entries refused : 5 : ".
        if (!line.contains(QStringLiteral("Configuration entries refused : %1 : ").arg(refusedCount)))
            faults << QStringLiteral("refusals not counted: ") + line.left(400);
        for (const QString& key : refused) {
            // Each refused key has to appear followed by " (", so a key that is only a prefix of
            // another does not count as named.
            if (!line.contains(key + QStringLiteral(" (")))
                faults << key + QStringLiteral(" not named");
        }
    }

    // A negative expected count skips this check. Otherwise every listed key that ConfigKeys::find
    // does not know is counted.
    if (unknownKeys >= 0) {
        int count = 0;
        for (const QString& key : config.keys()) {
            if (!ConfigKeys::find(key))
                ++count;
        }
        if (count != unknownKeys)
            faults << QStringLiteral("%1 keys the terminal does not read").arg(count);
    }
    return faults.join(QStringLiteral("; "));
}
