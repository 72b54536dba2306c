#pragma once

#include "devices/Tag.h"

#include <QMetaType>
#include <QString>

namespace manager {

// What every card operation settles with, the issuer's and its parts' alike: the card concerned
// (null when there is none to report, and in every rejection the issuer makes) and the message of
// the failure, empty on success.
struct CardIssuerResult {
    Tag::Ptr tag;
    QString error;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::CardIssuerResult)
