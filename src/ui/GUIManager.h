#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

class Config;

// Root object of the operator interface: owns and wires the application's top-level objects and
// applies the configuration to them. Built once by main on its stack, then load() is called.
class GUIManager : public QObject {
    Q_OBJECT
public:
    // Every configuration key the program knows, with its default.
    static const QMap<QString, QVariant> Defaults;

    explicit GUIManager(Config& config);
    ~GUIManager() override;

    void load();
    // Applies the "log/" keys to the process-wide log handler (creating it on first use).
    void initLog();

private:
    void initConfig();
    void onConfigChanged(const QMap<QString, QVariant>& changes);
    void onConfigFileChanged();

    Config& m_config;
};
