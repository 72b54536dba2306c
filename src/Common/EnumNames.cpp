/*
 * Fills a value-to-name table from the list and looks names up; a repeated value keeps its last
 * name.
 */
#include "Common/EnumNames.h"

EnumNames::EnumNames(std::initializer_list<std::pair<int, QString>> names)
{
    for (const auto& entry : names)
        m_names.insert(entry.first, entry.second);
}

QString EnumNames::name(int value) const
{
    return m_names.value(value, QStringLiteral("Unknown"));
}
