#pragma once

#include "ui/Event.h"

// "Maintenance logout", stamped now.
class EventLogout : public Event {
    Q_OBJECT

public:
    explicit EventLogout(QObject* parent = nullptr);

private:
    // One moment for both the description and the timestamp.
    EventLogout(const QDateTime& now, QObject* parent);
};
