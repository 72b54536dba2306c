/*
 * Checks in a data-driven Qt test that EnumNames returns the text paired with each listed enum
 * value, and "Unknown" for any other int, whether it falls between listed values, is negative or
 * is the largest int.
 */
#include "Common/EnumNames.h"

#include <QtTest>

class tst_EnumNames : public QObject {
    Q_OBJECT

private slots:
    void name_data();
    void name();
};

namespace {

enum Sample { First = 0, Second = 1, Far = 0x200 };

} // namespace

void tst_EnumNames::name_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("name");
    QTest::newRow("first") << int(First) << "First";
    QTest::newRow("second, with a blank") << int(Second) << "Second one";
    QTest::newRow("far from the others") << int(Far) << "Far";
    QTest::newRow("between") << 2 << "Unknown";
    QTest::newRow("negative") << -1 << "Unknown";
    QTest::newRow("largest") << std::numeric_limits<int>::max() << "Unknown";
}

void tst_EnumNames::name()
{
    QFETCH(int, value);
    QFETCH(QString, name);
    // Built once for all rows; one text is a plain literal rather than QStringLiteral, so the
    // initializer takes both forms.
    static const EnumNames names {
        { First, QStringLiteral("First") },
        { Second, "Second one" },
        { Far, QStringLiteral("Far") },
    };
    QCOMPARE(names.name(value), name);
}

QTEST_GUILESS_MAIN(tst_EnumNames)
#include "tst_EnumNames.moc"
