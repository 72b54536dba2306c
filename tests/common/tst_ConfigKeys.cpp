#include "Common/ConfigKeys.h"

#include <QSet>
#include <QtTest>

// The one home of the configuration keys: every key once, each default of its key's kind.
class tst_ConfigKeys : public QObject {
    Q_OBJECT

private slots:
    void everyKeyOnceAndFound();
    void defaultsAreOfTheirKind();
    void updateTopicHasNoDefault();
    void cameraUrls();
};

void tst_ConfigKeys::everyKeyOnceAndFound()
{
    QSet<QString> names;
    for (const ConfigKeys::Key& key : ConfigKeys::all()) {
        QVERIFY2(!names.contains(key.name), qPrintable(key.name));
        names.insert(key.name);
        QCOMPARE(QString(key.name).count(QLatin1Char('/')), 1);
        const ConfigKeys::Key* found = ConfigKeys::find(key.name);
        QVERIFY(found);
        QCOMPARE(found->name, key.name);
    }
    QCOMPARE(names.size(), 51);
    QVERIFY(!ConfigKeys::find(QStringLiteral("evil/anything")));
    QVERIFY(!ConfigKeys::find(QStringLiteral("mqtt")));
    // The defaults are exactly the keys that have one.
    QCOMPARE(ConfigKeys::defaults().size(), 50);
}

void tst_ConfigKeys::defaultsAreOfTheirKind()
{
    for (const ConfigKeys::Key& key : ConfigKeys::all()) {
        if (!key.defaultValue.isValid())
            continue;
        int type = QMetaType::QString;
        if (key.kind == ConfigKeys::Kind::Flag)
            type = QMetaType::Bool;
        else if (key.kind == ConfigKeys::Kind::Number || key.kind == ConfigKeys::Kind::Port)
            type = QMetaType::Int;
        QVERIFY2(key.defaultValue.userType() == type, qPrintable(key.name));
        QCOMPARE(ConfigKeys::defaults().value(key.name), key.defaultValue);
    }
}

void tst_ConfigKeys::updateTopicHasNoDefault()
{
    const ConfigKeys::Key* update = ConfigKeys::find(ConfigKeys::TopicsUpdate);
    QVERIFY(update);
    QVERIFY(update->kind == ConfigKeys::Kind::Topic);
    QVERIFY(!update->defaultValue.isValid());
    QVERIFY(!ConfigKeys::defaults().contains(ConfigKeys::TopicsUpdate));
}

void tst_ConfigKeys::cameraUrls()
{
    QCOMPARE(ConfigKeys::cameraUrl(QStringLiteral("alpr1")), QString(ConfigKeys::CamerasAlpr1));
    QCOMPARE(ConfigKeys::cameraUrl(QStringLiteral("ccr2")), QString(ConfigKeys::CamerasCcr2));
    QVERIFY(ConfigKeys::find(ConfigKeys::cameraUrl(QStringLiteral("alpr2")))->kind == ConfigKeys::Kind::Url);
}

QTEST_GUILESS_MAIN(tst_ConfigKeys)
#include "tst_ConfigKeys.moc"
