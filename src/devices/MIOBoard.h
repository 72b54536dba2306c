#pragma once

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

namespace manager {

class BoardLibrary;

// The board that runs the terminal: its identification, its eight
// general-purpose inputs (polled every 100 ms while one is watched, each level
// change signalled)
// and the brightness of the display output through the host's xrandr.
class MIOBoard : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(int displayBrightness READ displayBrightness WRITE setDisplayBrightness NOTIFY
                   displayBrightnessChanged)

public:
    struct GPIOMonitor
    {
        qint32 pin;
        qint32 dir;   // 0: not watched; otherwise the poll reads the pin
        qint32 state; // last level seen
    };

    static constexpr int PinCount = 8;
    static constexpr int PollIntervalMs = 100;
    static constexpr int CommandTimeoutMs = 1000;

    // Uses the vendor's board library when it is installed.
    explicit MIOBoard(QObject* parent = nullptr);
    explicit MIOBoard(QSharedPointer<BoardLibrary> library, QObject* parent = nullptr);
    ~MIOBoard() override;

    QString manufacturer() const;
    QString model() const;
    QString firmware() const;

    // -1 when the pin is unknown or the board does not answer.
    int gpioDir(int pin);
    int gpioState(int pin);
    void setGpioDir(int pin, int dir);
    void setGpioState(int pin, int state);

    // Runs the xrandr query on every read; -1 when it gives no value.
    int displayBrightness() const;
    void setDisplayBrightness(int percent);
    int brightnessXrandr() const;

    // The percent in the query's output ("Brightness: 0.55"), rounded to the
    // nearest so that what was set reads back unchanged; -1 when it has none.
    static int parseBrightness(const QString& output);
    // The factor given to xrandr for a percent: 55 -> "0.55".
    static QString brightnessFactor(int percent);

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void gpioStateChanged(int pin, int state);
    void gpioDirChanged(int pin, int dir);
    void displayBrightnessChanged();

public slots:
    void onGpiosMonitor();

private:
    bool checkPin(int pin) const;
    QString readBoardString(quint32 id);
    void updatePolling();

    QSharedPointer<BoardLibrary> m_library;
    QList<GPIOMonitor> m_monitors;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QTimer m_monitorTimer;
};

} // namespace manager
