#pragma once

#include "gate/VAXCamera.h"
#include "support/LogCapture.h"
#include "support/TestTime.h"

#include <QtTest>

// Requests for a camera's information that it started, and those that ended (answered or
// failed): the camera logs both as they happen.
inline int infoStarted(const LogCapture& log, const VAXCamera& camera)
{
    return log.count(QStringLiteral("[%1] retrieveCameraInfo").arg(camera.type()));
}

inline int infoEnded(const LogCapture& log, const VAXCamera& camera)
{
    return log.count(QStringLiteral("[%1] parseCameraInfo").arg(camera.type()))
        + log.count(QStringLiteral("[%1] ERROR status : ").arg(camera.type()));
}

// A request of the camera's own, sent now and ended: what the camera sent before has reached its
// device, and what the answers to it set off has run.
inline bool probe(VAXCamera& camera, const LogCapture& log)
{
    const int ended = infoEnded(log, camera);
    camera.retrieveCameraInfo();
    return QTest::qWaitFor([&] { return infoEnded(log, camera) > ended; }, TestTime::step());
}
