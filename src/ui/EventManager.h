#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

class Config;
class Event;

// The operator event log: keeps at most about a thousand events of the last
// thirty days in an INI file ("events.ini" beside the program), rewritten at
// every change, and serves a filtered view, newest first, to the event-log
// page. Event-loop thread only.
class EventManager : public QObject {
    Q_OBJECT
    // A QList<QObject*> of the Event objects in view.
    Q_PROPERTY(QVariant data READ data NOTIFY dataChanged)

public:
    static constexpr int MaxEvents = 1000;
    static constexpr int KeepDays = 30;

    // "events.ini" in the program's directory.
    static QString defaultPath();

    // Loads the file, then drops what is older than KeepDays (rewriting it).
    explicit EventManager(Config& config, QObject* parent = nullptr, const QString& path = defaultPath());
    ~EventManager() override;

    QVariant data() const;

    // The bounds of a named period of the event-log page at the moment `now`;
    // both invalid for a name it does not know ("All history").
    static QPair<QDateTime, QDateTime> periodBounds(const QString& period, const QDateTime& now);

public slots:
    // Takes ownership; a null or already kept event is refused.
    void push(Event* event);
    // Deletes every event not later than `before`.
    void clear(const QDateTime& before);
    void clear();
    // Case-insensitive part of the name; empty: no text filter.
    void applyFilter(const QString& name);
    // Stored and logged only: events carry no severity.
    void applyFilter(int severity);
    // From `from` up to now.
    void applyFilter(const QDateTime& from);
    // An invalid bound is no bound.
    void applyFilter(const QDateTime& from, const QDateTime& to);
    void applyFilterPeriod(const QString& period);

signals:
    void dataChanged();

private:
    void load();
    void save();
    void rebuild();
    void adopt(Event* event);

    Config& m_config;
    const QString m_path;
    QList<Event*> m_events;
    QList<Event*> m_filtered;
    int m_severity = 0;
    QString m_name;
    QDateTime m_from;
    QDateTime m_to;
};
