#include "ui/EventLogin.h"

#include "ui/User.h"

namespace {

QString loginDescription(const User* user, const QDateTime& now)
{
    return QStringLiteral("User ID : %1\nFirst name : %2\nLast name : %3\nDate : %4")
        .arg(user ? QString::number(user->id()) : QString(), user ? user->firstName() : QString(),
            user ? user->lastName() : QString(), now.toString(Qt::TextDate));
}

} // namespace

EventLogin::EventLogin(const User* user, QObject* parent)
    : EventLogin(user, QDateTime::currentDateTime(), parent)
{
}

EventLogin::EventLogin(const User* user, const QDateTime& now, QObject* parent)
    : Event(QStringLiteral("General"), QStringLiteral("Maintenance login"), loginDescription(user, now), now,
        parent)
{
}
