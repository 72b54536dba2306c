#pragma once

#include "ui/Event.h"

class User;

// "Maintenance login" of a user, stamped now.
class EventLogin : public Event {
    Q_OBJECT

public:
    // Without a user the user fields stay empty.
    explicit EventLogin(const User* user, QObject* parent = nullptr);

private:
    // One moment for both the description and the timestamp.
    EventLogin(const User* user, const QDateTime& now, QObject* parent);
};
