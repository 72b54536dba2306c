#pragma once

#include <QHash>
#include <QString>

#include <initializer_list>
#include <utility>

// The display names of an enumeration's values, as logs, screens and reports show them; a value
// without a name reads "Unknown". One table per enumeration, a function-local static:
//   static const EnumNames names { { Init, "Init" }, { Ready, "Ready" } };
//   return names.name(state);
class EnumNames {
public:
    EnumNames(std::initializer_list<std::pair<int, QString>> names);

    QString name(int value) const;

private:
    QHash<int, QString> m_names;
};
