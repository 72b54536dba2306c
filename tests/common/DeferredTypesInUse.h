#pragma once

#include <QByteArray>
#include <QList>

struct QMetaObject;

// The classes of the system that declare deferred-returning operations to the
// meta-object system, kept apart from the stand-ins of the types test.
struct DeclaredOperation {
    const QMetaObject* meta;
    QByteArray name;
    QByteArray returnType;
};

QList<DeclaredOperation> declaredDeferredOperations();
