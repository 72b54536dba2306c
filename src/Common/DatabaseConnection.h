#pragma once

#include <QString>

// One thread's connection to a SQLite file: added and opened on construction under a unique
// name, removed from Qt's connection registry on destruction (when its thread ends).
class DatabaseConnection {
public:
    explicit DatabaseConnection(const QString& path);
    ~DatabaseConnection();

    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    QString name() const { return m_name; }

private:
    QString m_name;
};
