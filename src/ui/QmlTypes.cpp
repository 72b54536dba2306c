/*
 * Registers the program's types under their QML module URIs: Connection and IPv4 as creatable,
 * Session and Test as usable only. Test is also registered as a metatype so that signals and
 * QVariant can carry it.
 */
#include "ui/QmlTypes.h"

#include "gate/Session.h"
#include "system/Connection.h"
#include "system/IPv4.h"
#include "ui/Test.h"

#include <QtQml>

void QmlTypes::registerTypes()
{
    const QString notCreatable = QStringLiteral("Not creatable in QML");
    qmlRegisterType<manager::Connection>("com.oruv.network.connection", 1, 0, "Connection");
    qmlRegisterType<IPv4>("com.oruv.network.ipv4", 1, 0, "IPv4");
    qmlRegisterUncreatableType<Session>("com.oruv.terminal.session", 1, 0, "Session", notCreatable);
    qmlRegisterUncreatableType<Test>("com.oruv.diagnostics.test", 1, 0, "Test", notCreatable);
    qRegisterMetaType<Test>("Test");
}
