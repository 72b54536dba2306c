#pragma once

#include "Common/Deferred.h"

#include <QMetaType>

// How a test leaves a deferred result: pending, or settled one of the three ways.
enum class Settle { None, Resolve, Reject, RejectZero };
Q_DECLARE_METATYPE(Settle)

// Settles `d` as `how` says, with `value` where the way carries one.
inline void settle(const Deferred<int>& d, Settle how, int value)
{
    switch (how) {
    case Settle::None:
        break;
    case Settle::Resolve:
        d.resolve(value);
        break;
    case Settle::Reject:
        d.reject(value);
        break;
    case Settle::RejectZero:
        d.rejectZero();
        break;
    }
}
