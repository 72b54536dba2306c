#include "Common/SqlStatement.h"

#include <QSqlError>

SqlStatement::SqlStatement(const QSqlQuery& query, std::shared_ptr<Use> use)
    : m_query(query)
    , m_use(std::move(use))
{
}

SqlStatement::~SqlStatement()
{
    m_query.finish();
    // A failed run leaves its error on the statement, where the next run would find it.
    if (m_use)
        *m_use = m_query.lastError().isValid() ? Use::Spoilt : Use::Free;
}
