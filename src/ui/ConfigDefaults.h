#pragma once

#include <QMap>
#include <QString>
#include <QVariant>

// Every configuration key the program knows, with its default: the first content of a new
// configuration file and the value of each key the file lacks.
class ConfigDefaults {
public:
    // Built on each call from a fixed list, so that it is complete before main runs.
    static QMap<QString, QVariant> table();
};
