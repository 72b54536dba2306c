#pragma once

#include "Common/SqlStatement.h"

#include <QHash>
#include <QSqlQuery>
#include <QString>

#include <memory>

// One thread's connection to a SQLite file: added and opened on construction under a unique
// name, removed from Qt's connection registry on destruction (when its thread ends).
class DatabaseConnection {
public:
    explicit DatabaseConnection(const QString& path);
    ~DatabaseConnection();

    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    QString name() const { return m_name; }

    // The kept statement of `sql`, prepared on its first use; while it is held, or when it did not
    // prepare, one for this use only.
    SqlStatement statement(const QString& sql);

private:
    struct Kept {
        QSqlQuery query;
        std::shared_ptr<SqlStatement::Use> use;
    };

    QString m_name;
    QHash<QString, Kept> m_statements;
};
