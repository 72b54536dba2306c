#pragma once

#include <QMutex>

namespace manager {

// Process-wide handler of Qt's message output: stamps every message with the seconds since the
// logger was created and writes it whole to the system log and/or standard error. Created on
// the first instance() call (GUI thread, at start-up) and never deleted.
class Logger {
public:
    enum Level { Error = 0, Warning = 1, Info = 2, Debug = 3, All = 4 };

    static Logger* instance();

    // 0, 1, 3 and 4 select that level; anything else selects Info.
    void setLevel(int level);
    void setLevel(Level level);
    void setSyslog(bool on);
    void setStderr(bool on);
    void setColor(bool on);

    QMutex* getMutex();
    bool getSyslog() const;
    bool getStderr() const;
    double getStartTime() const;

private:
    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    QMutex mMutex;
    bool mSyslog = true;
    bool mStderr = false;
    double mStartTime = 0;

    static Logger* mInstance;
};

} // namespace manager
