#pragma once

#include "gate/VAXCamera.h"

// A number-plate camera: reads the plate reader's result post.
class Plate : public VAXCamera {
    Q_OBJECT

public:
    explicit Plate(const QUrl& url, QObject* parent = nullptr, int devicePort = DefaultDevicePort);

    // Any JSON object is accepted; absent members take the conversions' defaults.
    bool processData(const QByteArray& body, QSharedPointer<VAXReading> reading) override;
};
