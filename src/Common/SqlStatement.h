#pragma once

#include <QSqlQuery>

#include <memory>

// A statement of the calling thread's connection, prepared once and kept for the next use of the
// same SQL: preparing costs more than running most statements. It is the holder's alone until
// this object goes, and is then reset, so that no read or lock stays open between uses.
class SqlStatement {
public:
    // What the connection's copy of a kept statement is doing.
    enum class Use { Free, Held, Spoilt };

    // `use` is null for a statement made for one use only.
    SqlStatement(const QSqlQuery& query, std::shared_ptr<Use> use);
    ~SqlStatement();

    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    QSqlQuery& operator*() { return m_query; }
    QSqlQuery* operator->() { return &m_query; }

private:
    QSqlQuery m_query;
    std::shared_ptr<Use> m_use;
};
