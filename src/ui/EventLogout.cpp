/*
 * Builds a "Maintenance logout" event in category "General", taking its description and its
 * timestamp from one captured moment.
 */
#include "ui/EventLogout.h"

EventLogout::EventLogout(QObject* parent)
    : EventLogout(QDateTime::currentDateTime(), parent)
{
}

EventLogout::EventLogout(const QDateTime& now, QObject* parent)
    : Event(QStringLiteral("General"), QStringLiteral("Maintenance logout"),
        QStringLiteral("Date : %1").arg(now.toString(Qt::TextDate)), now, parent)
{
}
