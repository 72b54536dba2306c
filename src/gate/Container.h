#pragma once

#include "gate/VAXCamera.h"

// A container-code camera: reads the container reader's result post.
class Container : public VAXCamera {
    Q_OBJECT

public:
    explicit Container(const QUrl& url, QObject* parent = nullptr, int devicePort = DefaultDevicePort);

    // Any JSON object is accepted; absent members take the conversions' defaults.
    bool processData(const QByteArray& body, QSharedPointer<VAXReading> reading) override;
};
