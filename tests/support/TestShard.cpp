/*
 * Deals rows out by counting calls to mine() in a static; a missing or malformed ZELK_TEST_SHARD
 * keeps every row.
 */
#include "support/TestShard.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace TestShard {

bool mine()
{
    static int next = 0;
    static const QStringList shard = qEnvironmentVariable("ZELK_TEST_SHARD").split(QLatin1Char('/'));
    const int row = next++;
    bool indexOk = false;
    bool countOk = false;
    const int index = shard.value(0).toInt(&indexOk);
    const int count = shard.value(1).toInt(&countOk);
    if (shard.size() != 2 || !indexOk || !countOk || count < 1 || index < 1 || index > count)
        return true;
    // With 2/3, rows 1, 4 and 7 (counting from 0) run.
    return row % count == index - 1;
}

} // namespace TestShard
