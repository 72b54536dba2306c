#pragma once

#include <QObject>

// One per registering thread, living in that thread: events posted to it run
// deferred callbacks there.
class DeferredProxyObject : public QObject {
    Q_OBJECT

public:
    DeferredProxyObject();
    ~DeferredProxyObject() override;

    bool event(QEvent* e) override;
};
