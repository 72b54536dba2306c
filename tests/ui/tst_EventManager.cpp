/*
 * Tests EventManager, which keeps an event log in an INI file through QSettings, together with
 * Event, EventLogin and EventLogout. writeEntries and readEntries access the "events" array
 * directly, so tests can seed the file before a manager starts and inspect what it saved. view and
 * names read the manager's data property, a list of QObject pointers cast back to Event, in
 * display order. Each test builds its managers through makeManager on a per-test Config and
 * events.ini path. The tests cover start-up trimming, the size cap, filters by text, severity and
 * period, malformed or unwritable files, and the deferred freeing of dropped events.
 */
#include "Common/Config.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/TestTime.h"
#include "ui/Event.h"
#include "ui/EventLogin.h"
#include "ui/EventLogout.h"
#include "ui/EventManager.h"
#include "ui/GUIManager.h"
#include "ui/User.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// One stored record, mirroring the four keys each array entry holds in the file.
struct Entry {
    QString category;
    QString name;
    QString desc;
    QDateTime timestamp;
};

// clear() drops any earlier keys so only the given entries remain; QSettings writes them out when
// it is destroyed at the end of this function.
void writeEntries(const QString& path, const QList<Entry>& entries)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.clear();
    settings.beginWriteArray(QStringLiteral("events"), entries.size());
    for (int i = 0; i < entries.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("category"), entries.at(i).category);
        settings.setValue(QStringLiteral("name"), entries.at(i).name);
        settings.setValue(QStringLiteral("desc"), entries.at(i).desc);
        settings.setValue(QStringLiteral("timestamp"), entries.at(i).timestamp);
    }
    settings.endArray();
}

// A fresh QSettings on the path, so the result is what was last written to disk; beginReadArray
// returns the stored size, which drives the loop.
QList<Entry> readEntries(const QString& path)
{
    QSettings settings(path, QSettings::IniFormat);
    QList<Entry> entries;
    const int n = settings.beginReadArray(QStringLiteral("events"));
    for (int i = 0; i < n; ++i) {
        settings.setArrayIndex(i);
        entries.append({ settings.value(QStringLiteral("category")).toString(),
            settings.value(QStringLiteral("name")).toString(),
            settings.value(QStringLiteral("desc")).toString(),
            settings.value(QStringLiteral("timestamp")).toDateTime() });
    }
    return entries;
}

// Objects that are not Events come back as null pointers, which names() shows as "<null>".
QList<Event*> view(const EventManager& manager)
{
    QList<Event*> events;
    for (QObject* object : manager.data().value<QList<QObject*>>())
        events.append(qobject_cast<Event*>(object));
    return events;
}

QStringList names(const EventManager& manager)
{
    QStringList list;
    for (const Event* event : view(manager))
        list.append(event ? event->name() : QStringLiteral("<null>"));
    return list;
}

// A General event with no description; the tests hand it to push(), and the QPointer checks show
// the manager frees the events it drops.
Event* makeEvent(const QString& name, const QDateTime& timestamp)
{
    return new Event(QStringLiteral("General"), name, QString(), timestamp);
}

} // namespace

class TstEventManager : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void missingFileGivesEmptyLogAndCreatesFile();
    void loadsLastThousand();
    void pushKeepsAtMostOneThousandAndOne();
    void startupDropsThirtyDaysAndOlder();
    void roundTrip();
    void viewIsNewestFirst();
    void clearAllOnEmptyDoesNothing();
    void clearAll();
    void clearBeforeWithNothingToDeleteStillSaves();
    void textFilter_data();
    void textFilter();
    void severityIsOnlyStored();
    void periodBounds_data();
    void periodBounds();
    void todayLeavesOutLastHalfSecond();
    void periodIsFixedWhenChosen();
    void fromAloneBoundsAtCall();
    void unknownPeriodRemovesBounds();
    void malformedFile_data();
    void malformedFile();
    void unwritableFileIsReported();
    void badPushesRefused();
    void destructionFreesPendingDeletions();
    void loginAndLogoutEvents();
    void loginEventWithoutUser();

private:
    std::unique_ptr<EventManager> makeManager();
    QString eventsPath() const { return m_env->filePath(QStringLiteral("events.ini")); }

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<Config> m_config;
};

void TstEventManager::init()
{
    m_env = std::make_unique<TestEnvironment>();
    QVERIFY(m_env->isValid());
    // Each test gets a Config in its own environment, built with GUIManager::Defaults, so no
    // setting carries over between tests.
    m_config = std::make_unique<Config>(m_env->configPath(), GUIManager::Defaults);
}

void TstEventManager::cleanup()
{
    m_config.reset();
    m_env.reset();
}

std::unique_ptr<EventManager> TstEventManager::makeManager()
{
    return std::make_unique<EventManager>(*m_config, nullptr, eventsPath());
}

void TstEventManager::missingFileGivesEmptyLogAndCreatesFile()
{
    LogCapture log;
    auto manager = makeManager();

    // With no file, the log starts empty, the file is created with zero entries, and the load
    // range logged is from=0 to=0.
    QVERIFY(view(*manager).isEmpty());
    QVERIFY(QFile::exists(eventsPath()));
    QCOMPARE(readEntries(eventsPath()).size(), 0);
    QVERIFY(
        log.texts(QtInfoMsg).contains(QStringLiteral("[EventManager] Loading saved events : from=0 to=0")));
}

void TstEventManager::loadsLastThousand()
{
    const QDateTime now = QDateTime::currentDateTime();
    QList<Entry> entries;
    // 1500 entries one second apart, the newest 1501 seconds old, so all are well inside the
    // 30-day limit.
    for (int i = 0; i < 1500; ++i)
        entries.append({ "General", QStringLiteral("E%1").arg(i), QString(), now.addSecs(-3000 + i) });
    writeEntries(eventsPath(), entries);
    LogCapture log;

    auto manager = makeManager();

    // Only the last 1000 are loaded: indices 500 to 1499 of the 1500 stored.
    QVERIFY(log.texts(QtInfoMsg).contains(
        QStringLiteral("[EventManager] Loading saved events : from=500 to=1500")));
    const QStringList shown = names(*manager);
    QCOMPARE(shown.size(), 1000);
    // The view puts the newest first, so it runs from E1499 down to E500.
    QCOMPARE(shown.first(), QStringLiteral("E1499"));
    QCOMPARE(shown.last(), QStringLiteral("E500"));
    // Rewritten at start-up with what was kept, oldest first.
    const QList<Entry> saved = readEntries(eventsPath());
    QCOMPARE(saved.size(), 1000);
    QCOMPARE(saved.first().name, QStringLiteral("E500"));
    QCOMPARE(saved.last().name, QStringLiteral("E1499"));
}

void TstEventManager::pushKeepsAtMostOneThousandAndOne()
{
    const QDateTime now = QDateTime::currentDateTime();
    QList<Entry> entries;
    for (int i = 0; i < 1500; ++i)
        entries.append({ "General", QStringLiteral("E%1").arg(i), QString(), now.addSecs(-3000 + i) });
    writeEntries(eventsPath(), entries);
    auto manager = makeManager();
    QPointer<Event> oldest = view(*manager).last();
    QCOMPARE(oldest->name(), QStringLiteral("E500"));

    // A push on top of 1000 stored entries grows the log to 1001 without dropping anything.
    manager->push(makeEvent(QStringLiteral("P1"), now.addSecs(10)));
    QCOMPARE(view(*manager).size(), 1001);
    QCOMPARE(readEntries(eventsPath()).size(), 1001);
    QVERIFY(oldest);

    // A further push drops the oldest entry, E500, keeping 1001; the file is rewritten oldest
    // first, from E501 to P2.
    manager->push(makeEvent(QStringLiteral("P2"), now.addSecs(11)));
    QCOMPARE(view(*manager).size(), 1001);
    QVERIFY(!names(*manager).contains(QStringLiteral("E500")));
    QCOMPARE(names(*manager).first(), QStringLiteral("P2"));
    const QList<Entry> saved = readEntries(eventsPath());
    QCOMPARE(saved.size(), 1001);
    QCOMPARE(saved.first().name, QStringLiteral("E501"));
    QCOMPARE(saved.last().name, QStringLiteral("P2"));
    // Released once control returns to the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(oldest.isNull(), TestTime::signal());
}

void TstEventManager::startupDropsThirtyDaysAndOlder()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Ages are measured from a now taken before the manager starts, so the 30-day entry is at
    // least 30 days old at load time and is dropped along with the 45-day one.
    writeEntries(eventsPath(),
        { { "General", "older", "", now.addDays(-45) }, { "General", "thirty", "", now.addDays(-30) },
            { "General", "twenty-nine", "", now.addDays(-29) },
            { "General", "recent", "", now.addSecs(-5) } });
    LogCapture log;

    auto manager = makeManager();

    QCOMPARE(names(*manager), (QStringList { "recent", "twenty-nine" }));
    QCOMPARE(readEntries(eventsPath()).size(), 2);
    const QStringList info = log.texts(QtInfoMsg);
    QVERIFY(std::any_of(info.cbegin(), info.cend(), [](const QString& line) {
        return line.startsWith(QStringLiteral("[EventManager] Deleted 2 event(s) older than "));
    }));
}

void TstEventManager::roundTrip()
{
    const QDateTime stamp = QDateTime::currentDateTime().addSecs(-60);
    {
        auto manager = makeManager();
        // A comma, a newline, a semicolon, quotes and an equals sign all survive the write and
        // read back unchanged.
        manager->push(new Event(QStringLiteral("Security"), QStringLiteral("Door, opened"),
            QStringLiteral("line one\nline two; \"quoted\" = x"), stamp));
    }
    auto manager = makeManager();
    const QList<Event*> events = view(*manager);
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first()->category(), QStringLiteral("Security"));
    QCOMPARE(events.first()->name(), QStringLiteral("Door, opened"));
    QCOMPARE(events.first()->description(), QStringLiteral("line one\nline two; \"quoted\" = x"));
    QCOMPARE(events.first()->timestamp(), stamp);
}

void TstEventManager::viewIsNewestFirst()
{
    auto manager = makeManager();
    const QDateTime now = QDateTime::currentDateTime();
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    manager->push(makeEvent(QStringLiteral("b"), now.addSecs(-20)));
    manager->push(makeEvent(QStringLiteral("c"), now.addSecs(-10)));
    // Pushed out of timestamp order; the view still sorts by timestamp, newest first, and each
    // push emits dataChanged once.
    manager->push(makeEvent(QStringLiteral("a"), now.addSecs(-30)));

    QCOMPARE(dataSpy.count(), 3);
    QCOMPARE(names(*manager), (QStringList { "c", "b", "a" }));
}

void TstEventManager::clearAllOnEmptyDoesNothing()
{
    auto manager = makeManager();
    // The file is removed before the call, so a rewrite by clear() would bring it back.
    QVERIFY(QFile::remove(eventsPath()));
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);

    // Clearing an empty log emits nothing and does not write the file.
    manager->clear();

    QCOMPARE(dataSpy.count(), 0);
    QVERIFY(!QFile::exists(eventsPath()));
}

void TstEventManager::clearAll()
{
    auto manager = makeManager();
    manager->push(makeEvent(QStringLiteral("a"), QDateTime::currentDateTime()));
    manager->push(makeEvent(QStringLiteral("b"), QDateTime::currentDateTime()));
    QPointer<Event> first = view(*manager).first();
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);

    // Clearing a non-empty log emits once and saves an empty array; the removed event is freed
    // only later, once the event loop runs.
    manager->clear();

    QCOMPARE(dataSpy.count(), 1);
    QVERIFY(view(*manager).isEmpty());
    QCOMPARE(readEntries(eventsPath()).size(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), TestTime::signal());
}

void TstEventManager::clearBeforeWithNothingToDeleteStillSaves()
{
    auto manager = makeManager();
    manager->push(makeEvent(QStringLiteral("a"), QDateTime::currentDateTime()));
    QVERIFY(QFile::remove(eventsPath()));
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    LogCapture log;

    // Clearing before a date with nothing older still emits once, rewrites the removed file and
    // logs a count of 0.
    manager->clear(QDateTime::currentDateTime().addDays(-1));

    QCOMPARE(dataSpy.count(), 1);
    QCOMPARE(readEntries(eventsPath()).size(), 1);
    QCOMPARE(names(*manager), QStringList { "a" });
    QVERIFY(log.count(QStringLiteral("[EventManager] Deleted 0 event(s) older than ")) == 1);
}

void TstEventManager::textFilter_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown");

    // Names are matched case-insensitively against the whole filter as one substring: "maintenance
    // LOG" matches both maintenance events, and "TED" matches "Application started".
    QTest::newRow("none") << ""
                          << QStringList { "Maintenance logout", "Maintenance login", "Application started" };
    QTest::newRow("capitals") << "LOGIN" << QStringList { "Maintenance login" };
    QTest::newRow("common part") << "maintenance LOG"
                                 << QStringList { "Maintenance logout", "Maintenance login" };
    QTest::newRow("inner") << "TED" << QStringList { "Application started" };
    QTest::newRow("no match") << "door" << QStringList {};
}

void TstEventManager::textFilter()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);

    auto manager = makeManager();
    const QDateTime now = QDateTime::currentDateTime();
    manager->push(makeEvent(QStringLiteral("Application started"), now.addSecs(-3)));
    manager->push(makeEvent(QStringLiteral("Maintenance login"), now.addSecs(-2)));
    manager->push(makeEvent(QStringLiteral("Maintenance logout"), now.addSecs(-1)));
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    LogCapture log;

    // Each filter change emits dataChanged once and logs the filter text after "name=".
    manager->applyFilter(filter);

    QCOMPARE(names(*manager), shown);
    QCOMPARE(dataSpy.count(), 1);
    QCOMPARE(log.texts(), QStringList { "[EventManager] Filtering : name=" + filter });
    // The filter stays for later pushes.
    manager->push(makeEvent(QStringLiteral("Maintenance login"), now));
    QCOMPARE(
        names(*manager).contains(QStringLiteral("Maintenance login")), shown.contains("Maintenance login"));
}

void TstEventManager::severityIsOnlyStored()
{
    auto manager = makeManager();
    manager->push(makeEvent(QStringLiteral("a"), QDateTime::currentDateTime()));
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);
    LogCapture log;

    // A severity filter is logged and signalled, but the view keeps every event.
    manager->applyFilter(3);

    QCOMPARE(dataSpy.count(), 1);
    QCOMPARE(names(*manager), QStringList { "a" });
    QCOMPARE(log.texts(), QStringList { "[EventManager] Filtering : severity=3" });
}

void TstEventManager::periodBounds_data()
{
    QTest::addColumn<QString>("period");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");

    // Fixed "now" values keep the expected bounds independent of when the test runs.
    const QDateTime noon(QDate(2024, 6, 12), QTime(12, 30, 15));
    QTest::newRow("last hour") << "Last hour" << noon << noon.addSecs(-3600) << noon;
    QTest::newRow("last 2 hours") << "Last 2 hours" << noon << noon.addSecs(-7200) << noon;
    QTest::newRow("last 5 hours") << "Last 5 hours" << noon << noon.addSecs(-18000) << noon;
    // Today spans from midnight to 23:59:59 of the same date, not up to now.
    QTest::newRow("today") << "Today" << noon << QDateTime(QDate(2024, 6, 12), QTime(0, 0))
                           << QDateTime(QDate(2024, 6, 12), QTime(23, 59, 59));
    const QDateTime afterMidnight(QDate(2024, 6, 12), QTime(0, 0, 1));
    QTest::newRow("yesterday after midnight")
        << "Yesterday" << afterMidnight << QDateTime(QDate(2024, 6, 11), QTime(0, 0))
        << QDateTime(QDate(2024, 6, 11), QTime(23, 59, 59));
    QTest::newRow("last week") << "Last week" << noon << QDateTime(QDate(2024, 6, 5), QTime(0, 0)) << noon;
    const QDateTime march31(QDate(2023, 3, 31), QTime(9, 0));
    // A month back from 31 March 2023 has no 31 February, so the start falls on 28 February, or on
    // the 29th in a leap year.
    QTest::newRow("last month on 31 March")
        << "Last month" << march31 << QDateTime(QDate(2023, 2, 28), QTime(0, 0)) << march31;
    const QDateTime leapMarch31(QDate(2024, 3, 31), QTime(9, 0));
    QTest::newRow("last month on 31 March, leap year")
        << "Last month" << leapMarch31 << QDateTime(QDate(2024, 2, 29), QTime(0, 0)) << leapMarch31;
    QTest::newRow("all history") << "All history" << noon << QDateTime() << QDateTime();
    // Period names are case-sensitive: "today" is unknown and, like "All history" and an empty
    // name, gives invalid bounds.
    QTest::newRow("other case") << "today" << noon << QDateTime() << QDateTime();
    QTest::newRow("empty") << "" << noon << QDateTime() << QDateTime();
}

void TstEventManager::periodBounds()
{
    QFETCH(QString, period);
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);

    const QPair<QDateTime, QDateTime> bounds = EventManager::periodBounds(period, now);
    QCOMPARE(bounds.first, from);
    QCOMPARE(bounds.second, to);
    // Validity is compared separately, so an expected invalid bound is met only by an invalid
    // result.
    QCOMPARE(bounds.first.isValid(), from.isValid());
    QCOMPARE(bounds.second.isValid(), to.isValid());
}

void TstEventManager::todayLeavesOutLastHalfSecond()
{
    auto manager = makeManager();
    const QDate today = QDate::currentDate();
    manager->push(makeEvent(QStringLiteral("morning"), QDateTime(today, QTime(0, 0, 0))));
    manager->push(makeEvent(QStringLiteral("last second"), QDateTime(today, QTime(23, 59, 59))));
    // The upper bound is the whole second 23:59:59, so an event half a second later falls outside,
    // as does one at 23:59:59 the day before.
    manager->push(makeEvent(QStringLiteral("half past last"), QDateTime(today, QTime(23, 59, 59, 500))));
    manager->push(makeEvent(QStringLiteral("yesterday"), QDateTime(today.addDays(-1), QTime(23, 59, 59))));

    manager->applyFilterPeriod(QStringLiteral("Today"));

    QCOMPARE(names(*manager), (QStringList { "last second", "morning" }));
}

void TstEventManager::periodIsFixedWhenChosen()
{
    auto manager = makeManager();
    manager->push(makeEvent(QStringLiteral("before"), QDateTime::currentDateTime().addSecs(-60)));
    LogCapture log;
    manager->applyFilterPeriod(QStringLiteral("Last hour"));
    const QDateTime chosen = QDateTime::currentDateTime();
    // Choosing a period logs its name first, then the concrete from/to bounds it was turned into.
    QCOMPARE(log.texts().first(), QStringLiteral("[EventManager] Filtering (period) : Last hour"));
    QVERIFY(log.texts().at(1).startsWith(QStringLiteral("[EventManager] Filtering : from=")));
    // The wait makes the next event strictly later than the bounds fixed when the period was
    // chosen.
    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() > chosen.addMSecs(5), TestTime::signal());

    // EventLogout is dated at its creation, which is after the fixed upper bound, so it stays
    // hidden.
    manager->push(new EventLogout());
    QCOMPARE(names(*manager), QStringList { "before" });

    // Choosing the same period again recomputes the bounds from the current time, so the logout
    // now shows.
    manager->applyFilterPeriod(QStringLiteral("Last hour"));
    QCOMPARE(names(*manager), (QStringList { "Maintenance logout", "before" }));
}

void TstEventManager::fromAloneBoundsAtCall()
{
    auto manager = makeManager();
    const QDateTime start = QDateTime::currentDateTime();
    manager->push(makeEvent(QStringLiteral("old"), start.addSecs(-120)));
    manager->push(makeEvent(QStringLiteral("recent"), start.addSecs(-30)));

    // A start date alone also fixes the upper bound at the time of the call: the event pushed
    // later is hidden.
    manager->applyFilter(start.addSecs(-60));
    const QDateTime called = QDateTime::currentDateTime();
    QCOMPARE(names(*manager), QStringList { "recent" });

    QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTime() > called.addMSecs(5), TestTime::signal());
    manager->push(new EventLogout());
    QCOMPARE(names(*manager), QStringList { "recent" });
}

void TstEventManager::unknownPeriodRemovesBounds()
{
    auto manager = makeManager();
    const QDateTime now = QDateTime::currentDateTime();
    manager->push(makeEvent(QStringLiteral("old"), now.addDays(-10)));
    manager->push(makeEvent(QStringLiteral("new"), now.addSecs(-1)));
    manager->applyFilterPeriod(QStringLiteral("Last hour"));
    QCOMPARE(names(*manager), QStringList { "new" });

    // "All history" removes both bounds, so the 10-day-old event shows again.
    manager->applyFilterPeriod(QStringLiteral("All history"));
    QCOMPARE(names(*manager), (QStringList { "new", "old" }));
}

void TstEventManager::malformedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("shown");

    const QByteArray recent = QDateTime::currentDateTime().addSecs(-60).toString(Qt::ISODate).toLatin1();
    QTest::newRow("binary garbage") << QByteArray("\x00\xff\x13[[[=\n\x01\x02", 11) << QStringList {};
    // Array keys in the file are 1-based, as QSettings writes them; none of these malformed rows
    // yields a dated entry.
    QTest::newRow("huge size") << QByteArray("[events]\nsize=2147483647\n") << QStringList {};
    QTest::newRow("negative size") << QByteArray("[events]\nsize=-12\n1\\name=x\n") << QStringList {};
    QTest::newRow("size not a number") << QByteArray("[events]\nsize=lots\n1\\name=x\n") << QStringList {};
    QTest::newRow("timestamp not a date")
        << QByteArray("[events]\nsize=1\n1\\name=x\n1\\timestamp=yesterday\n") << QStringList {};
    QTest::newRow("broken variant") << QByteArray(
        "[events]\nsize=1\n1\\name=x\n1\\timestamp=@Variant(\\0\\0\\0\\x7f\\xff\\xff)\n")
                                    << QStringList {};
    QTest::newRow("broken date-time")
        << QByteArray("[events]\nsize=1\n1\\name=x\n1\\timestamp=@DateTime(\\xff\\x1)\n") << QStringList {};
    // Commas written unquoted are still read back as one name.
    QTest::newRow("unquoted commas") << QByteArray(
        "[events]\nsize=1\n1\\name=Door, opened, twice\n1\\timestamp=" + recent + "\n")
                                     << QStringList { "Door, opened, twice" };
    // A size of 3 with only entry 2 present: entries 1 and 3 have no timestamp and are dropped,
    // while entry 2 is kept.
    QTest::newRow("missing entries") << QByteArray("[events]\nsize=3\n2\\name=only\n2\\timestamp=" + recent
        + "\n") << QStringList { "only" };
}

// Whatever the file holds, the log starts (without entries it cannot date)
// and the file is rewritten in good form.
void TstEventManager::malformedFile()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, shown);

    QVERIFY(m_env->writeFile(QStringLiteral("events.ini"), content));
    auto manager = makeManager();

    QCOMPARE(names(*manager), shown);
    manager->push(makeEvent(QStringLiteral("after"), QDateTime::currentDateTime()));
    // The first push rewrites the file in valid form: the kept entries plus the new one.
    QCOMPARE(readEntries(eventsPath()).size(), shown.size() + 1);
    auto again = makeManager();
    // A second manager reloads the rewritten file, newest first: "after" ahead of anything kept.
    QCOMPARE(names(*again), QStringList { "after" } + shown);
}

void TstEventManager::unwritableFileIsReported()
{
    // A directory at the file's path makes every save fail.
    QVERIFY(QDir(m_env->path()).mkdir(QStringLiteral("events.ini")));
    LogCapture log;
    auto manager = makeManager();
    manager->push(makeEvent(QStringLiteral("a"), QDateTime::currentDateTime()));

    // The event is still kept in memory, and the save error is logged with the path.
    QCOMPARE(names(*manager), QStringList { "a" });
    QVERIFY(
        log.count(QStringLiteral("[EventManager] ERROR: Could not save events to : ") + eventsPath()) >= 1);
}

void TstEventManager::badPushesRefused()
{
    auto manager = makeManager();
    Event* event = makeEvent(QStringLiteral("a"), QDateTime::currentDateTime());
    manager->push(event);
    QSignalSpy dataSpy(manager.get(), &EventManager::dataChanged);

    // A null pointer and a second push of the same event are both ignored: no signal, no
    // duplicate, and the file keeps one entry.
    manager->push(nullptr);
    manager->push(event);

    QCOMPARE(dataSpy.count(), 0);
    QCOMPARE(names(*manager), QStringList { "a" });
    QCOMPARE(readEntries(eventsPath()).size(), 1);
}

void TstEventManager::destructionFreesPendingDeletions()
{
    QPointer<Event> kept;
    QPointer<Event> cleared;
    {
        auto manager = makeManager();
        manager->push(makeEvent(QStringLiteral("cleared"), QDateTime::currentDateTime().addSecs(-10)));
        manager->push(makeEvent(QStringLiteral("kept"), QDateTime::currentDateTime()));
        cleared = view(*manager).last();
        kept = view(*manager).first();
        // The cleared event is still alive right after clear(), since its deletion is deferred.
        manager->clear(QDateTime::currentDateTime().addSecs(-5));
        QVERIFY(cleared);
    }
    // Destroying the manager frees both the events it kept and the one whose deletion was still
    // pending.
    QVERIFY(kept.isNull());
    QVERIFY(cleared.isNull());
}

void TstEventManager::loginAndLogoutEvents()
{
    // The fourth constructor argument must never appear in the login description.
    const User user(7, QStringLiteral("Maria"), QStringLiteral("Papadopoulou"), QStringLiteral("1234"));
    const QDateTime before = QDateTime::currentDateTime();
    EventLogin login(&user);
    EventLogout logout;
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(login.category(), QStringLiteral("General"));
    QCOMPARE(login.name(), QStringLiteral("Maintenance login"));
    QVERIFY(login.timestamp() >= before && login.timestamp() <= after);
    // The description lists the user id, first and last name, then the event's own timestamp in
    // Qt::TextDate form.
    QCOMPARE(login.description(),
        QStringLiteral("User ID : 7\nFirst name : Maria\nLast name : Papadopoulou\nDate : ")
            + login.timestamp().toString(Qt::TextDate));
    QVERIFY(!login.description().contains(QStringLiteral("1234")));

    QCOMPARE(logout.category(), QStringLiteral("General"));
    QCOMPARE(logout.name(), QStringLiteral("Maintenance logout"));
    QVERIFY(logout.timestamp() >= before && logout.timestamp() <= after);
    QCOMPARE(logout.description(), QStringLiteral("Date : ") + logout.timestamp().toString(Qt::TextDate));

    // A default Event has empty texts and an invalid timestamp.
    const Event empty;
    QVERIFY(empty.category().isEmpty() && empty.name().isEmpty() && empty.description().isEmpty());
    QVERIFY(!empty.timestamp().isValid());
}

void TstEventManager::loginEventWithoutUser()
{
    // Without a user, the login event leaves the three user fields empty but keeps the same
    // layout.
    EventLogin login(nullptr);
    QCOMPARE(login.name(), QStringLiteral("Maintenance login"));
    QVERIFY(
        login.description().startsWith(QStringLiteral("User ID : \nFirst name : \nLast name : \nDate : ")));
}

QTEST_GUILESS_MAIN(TstEventManager)
#include "tst_EventManager.moc"
