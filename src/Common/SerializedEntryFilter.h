#pragma once

#include <QByteArray>
#include <QStringList>

// The settings class decodes an element of a value that reads "@Variant(..." or "@DateTime(..."
// (after its own unescaping) with QDataStream, which trusts the counts it finds: a hand-edited
// entry could make it allocate without bound. Such entries never reach it. The program writes
// texts, numbers and truth values only, so whatever could decode that way is refused.
class SerializedEntryFilter {
public:
    // The file's text without the entries the settings class would decode from serialized data;
    // their keys in `refusedKeys`. Taking lines away changes no other entry, but it is checked again.
    static QByteArray withoutSerializedData(const QByteArray& content, QStringList* refusedKeys);
};
