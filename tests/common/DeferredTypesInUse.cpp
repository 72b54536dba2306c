/*
 * Lists each class that declares a Deferred-returning operation to the meta-object system, with
 * the operation's name and its return type spelled as that system names it. The four HttpClient
 * verbs share one spelling.
 */
#include "DeferredTypesInUse.h"

#include "Common/HttpClient.h"
#include "Common/MqttClient.h"
#include "devices/Button.h"
#include "ui/Diagnostics.h"

QList<DeclaredOperation> declaredDeferredOperations()
{
    const QByteArray http = "Deferred<int,QJsonValue>";
    return {
        { &HttpClient::staticMetaObject, "get", http },
        { &HttpClient::staticMetaObject, "del", http },
        { &HttpClient::staticMetaObject, "put", http },
        { &HttpClient::staticMetaObject, "post", http },
        { &manager::MqttClient::staticMetaObject, "executeRpc", "Deferred<QJsonValue>" },
        { &manager::MqttClient::staticMetaObject, "waitTopic", "Deferred<QJsonValue>" },
        { &manager::Button::staticMetaObject, "waitPress", "Deferred<>" },
        { &Diagnostics::staticMetaObject, "performTest", "Deferred<Test>" },
    };
}
