/*
 * Keeps the event log in memory in arrival order, writes it to an INI array after every change,
 * and gives QML a filtered copy, newest first. The constructor loads the file and then prunes old
 * events. push and both clear overloads change the list; save rewrites the whole file, and rebuild
 * recomputes the view and emits dataChanged. Filters set by the applyFilter overloads stay in
 * members and apply to every later rebuild. Removed events are released with deleteLater, so a
 * view QML still holds stays usable until the event loop runs.
 */
#include "ui/EventManager.h"

#include "Common/Log.h"
#include "ui/Event.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

#include <algorithm>

namespace {

// Used only for log lines about filter bounds and pruning. Storage does not use it, because save
// writes timestamps as QDateTime values.
const QString DateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

const Log s_log(QStringLiteral("EventManager"));

QString boundText(const QDateTime& bound)
{
    return bound.isValid() ? bound.toString(DateFormat) : QStringLiteral("<none>");
}

// A hand-edited file may hold an unquoted text with commas, which the INI
// reader hands back as a list; keep its words instead of an empty text.
QString textValue(const QVariant& value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QStringLiteral(", "));
    return value.toString();
}

} // namespace

QString EventManager::defaultPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/events.ini");
}

EventManager::EventManager(Config& config, QObject* parent, const QString& path)
    : QObject(parent)
    , m_config(config)
    , m_path(path)
{
    // Loading comes first so that pruning sees the file's events. Pruning also saves and rebuilds,
    // so the file is rewritten and the view filled even when nothing is older than KeepDays.
    load();
    // With KeepDays 30, an event stamped exactly thirty days before construction is deleted, and
    // one stamped a second later is kept.
    clear(QDateTime::currentDateTime().addDays(-KeepDays));
}

// The events are children of this object and go with it, including those
// whose deferred deletion has not run yet.
EventManager::~EventManager() = default;

QVariant EventManager::data() const
{
    // QML can read a list of plain QObject pointers through the data property. The list is rebuilt
    // from m_filtered at each read.
    QList<QObject*> objects;
    objects.reserve(m_filtered.size());
    for (Event* event : m_filtered)
        objects.append(event);
    return QVariant::fromValue(objects);
}

void EventManager::adopt(Event* event)
{
    // A parent keeps the object out of the QML engine's garbage collection and
    // frees it with this object.
    event->setParent(this);
    m_events.append(event);
}

void EventManager::load()
{
    QSettings settings(m_path, QSettings::IniFormat);
    const int n = settings.beginReadArray(QStringLiteral("events"));
    // Only the last MaxEvents entries are read. A file of 1200 gives first 200, so indices 200 to
    // 1199 load; these are the latest arrivals, since save writes in arrival order.
    const int first = n > MaxEvents ? n - MaxEvents : 0;
    s_log.info(QStringLiteral("Loading saved events : from=%1 to=%2").arg(first).arg(n));
    for (int i = first; i < n; ++i) {
        settings.setArrayIndex(i);
        // Each loaded event is created without a parent and owned through adopt. A missing or
        // unreadable timestamp gives an invalid QDateTime.
        adopt(new Event(textValue(settings.value(QStringLiteral("category"))),
            textValue(settings.value(QStringLiteral("name"))),
            textValue(settings.value(QStringLiteral("desc"))),
            settings.value(QStringLiteral("timestamp")).toDateTime()));
    }
    settings.endArray();
}

void EventManager::save()
{
    QSettings settings(m_path, QSettings::IniFormat);
    // Clearing first removes every key, so a shorter list leaves no stale entries from an earlier,
    // longer array.
    settings.clear();
    settings.beginWriteArray(QStringLiteral("events"), m_events.size());
    for (int i = 0; i < m_events.size(); ++i) {
        const Event* event = m_events.at(i);
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("category"), event->category());
        settings.setValue(QStringLiteral("name"), event->name());
        settings.setValue(QStringLiteral("desc"), event->description());
        settings.setValue(QStringLiteral("timestamp"), event->timestamp());
    }
    settings.endArray();
    // sync forces the write now so that status describes this save. A failure is only logged, and
    // the in-memory list stays as it is.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        s_log.error(QStringLiteral("Could not save events to : ") + m_path);
}

void EventManager::rebuild()
{
    m_filtered.clear();
    // Newest arrival first, so that events of one timestamp keep that order
    // through the stable sort.
    for (auto it = m_events.crbegin(); it != m_events.crend(); ++it) {
        Event* event = *it;
        const QDateTime timestamp = event->timestamp();
        // Both bounds are inclusive: an event stamped exactly at m_from or m_to stays in view.
        if (m_from.isValid() && timestamp < m_from)
            continue;
        if (m_to.isValid() && m_to < timestamp)
            continue;
        if (!m_name.isEmpty() && !event->name().contains(m_name, Qt::CaseInsensitive))
            continue;
        m_filtered.append(event);
    }
    // Sorts by timestamp, newest first. If A and B share a stamp and B arrived later, the reverse
    // scan puts B first and the stable sort keeps it there.
    std::stable_sort(m_filtered.begin(), m_filtered.end(),
        [](const Event* a, const Event* b) { return b->timestamp() < a->timestamp(); });
    emit dataChanged();
}

void EventManager::push(Event* event)
{
    // Refusing a duplicate keeps an event from being listed twice and deleted twice by clear.
    if (!event || m_events.contains(event)) {
        s_log.warning(QStringLiteral("Event refused"));
        return;
    }
    // The earliest arrival is dropped, not the oldest timestamp, and only when the list already
    // holds more than MaxEvents.
    if (m_events.size() > MaxEvents)
        m_events.takeFirst()->deleteLater();
    adopt(event);
    // Save runs before rebuild, so the file holds the new event before QML is told about it.
    save();
    rebuild();
}

void EventManager::clear(const QDateTime& before)
{
    int deleted = 0;
    for (auto it = m_events.begin(); it != m_events.end();) {
        // Written as "not later than", so an event stamped exactly at before is deleted too.
        if (!((*it)->timestamp() > before)) {
            (*it)->deleteLater();
            it = m_events.erase(it);
            ++deleted;
        } else {
            ++it;
        }
    }
    s_log.info(
        QStringLiteral("Deleted %1 event(s) older than %2").arg(deleted).arg(before.toString(DateFormat)));
    save();
    rebuild();
}

void EventManager::clear()
{
    // An empty log returns early, with no save, no rebuild and no dataChanged.
    if (m_events.isEmpty())
        return;
    for (Event* event : qAsConst(m_events))
        event->deleteLater();
    m_events.clear();
    save();
    rebuild();
}

void EventManager::applyFilter(const QString& name)
{
    s_log.info(QStringLiteral("Filtering : name=") + name);
    m_name = name;
    rebuild();
}

void EventManager::applyFilter(int severity)
{
    s_log.info(QStringLiteral("Filtering : severity=") + QString::number(severity));
    m_severity = severity;
    rebuild();
}

void EventManager::applyFilter(const QDateTime& from)
{
    // The upper bound is the moment of the call and stays fixed. Events pushed later fall outside
    // the view until a filter is applied again.
    applyFilter(from, QDateTime::currentDateTime());
}

void EventManager::applyFilter(const QDateTime& from, const QDateTime& to)
{
    s_log.info(
        QStringLiteral("Filtering : from=") + boundText(from) + QStringLiteral(" to=") + boundText(to));
    m_from = from;
    m_to = to;
    rebuild();
}

void EventManager::applyFilterPeriod(const QString& period)
{
    s_log.info(QStringLiteral("Filtering (period) : ") + period);
    // Both bounds are computed from one captured now, so the start and end of a relative period
    // agree.
    const QPair<QDateTime, QDateTime> bounds = periodBounds(period, QDateTime::currentDateTime());
    applyFilter(bounds.first, bounds.second);
}

QPair<QDateTime, QDateTime> EventManager::periodBounds(const QString& period, const QDateTime& now)
{
    const QDate today = now.date();
    const QTime midnight(0, 0, 0);
    const QTime lastSecond(23, 59, 59);
    // Relative periods end at now. At 14:30, "Last 2 hours" gives 12:30 to 14:30.
    if (period == QLatin1String("Last hour"))
        return { now.addSecs(-3600), now };
    if (period == QLatin1String("Last 2 hours"))
        return { now.addSecs(-7200), now };
    if (period == QLatin1String("Last 5 hours"))
        return { now.addSecs(-18000), now };
    // Calendar days span 00:00:00 to 23:59:59 of the date of now, whatever the hour of now.
    if (period == QLatin1String("Today"))
        return { QDateTime(today, midnight), QDateTime(today, lastSecond) };
    if (period == QLatin1String("Yesterday"))
        return { QDateTime(today.addDays(-1), midnight), QDateTime(today.addDays(-1), lastSecond) };
    // "Last week" starts at midnight seven days back, so at 14:30 it covers seven days and
    // fourteen and a half hours.
    if (period == QLatin1String("Last week"))
        return { QDateTime(today.addDays(-7), midnight), now };
    if (period == QLatin1String("Last month"))
        return { QDateTime(today.addMonths(-1), midnight), now };
    // Any other name yields two invalid bounds, which rebuild treats as no time filter.
    return { QDateTime(), QDateTime() };
}
