#pragma once

#include <QProcess>

// A process of the soak that goes down with it, also when the soak is killed before its
// destructors run.
class ChildProcess : public QProcess {
    Q_OBJECT

public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override;
};
