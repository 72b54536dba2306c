/*
 * Keeps the whole state of a simulated card dispenser: which card is at the RFID position, in the
 * mouth, in the bin or in the driver's hand, the cartridge count, the device flags and the memory
 * of each known card by UID. Each movement method first runs its check* counterpart, which calls
 * checkDevice and then applies position rules, and moves the card only on NoError. Every change of
 * the RFID position goes through setRfid, which emits changed() and then cardLeftRfid and
 * cardArrivedAtRfid. removeEverywhere takes a UID out of hand, bin, mouth and RFID before it is
 * placed again. toJson gives observers a snapshot of all of it.
 */
#include "peers/CardPath.h"

QString CardPath::errorText(int error)
{
    switch (error) {
    case NoError:
        return QString();
    case NotActive:
        return QStringLiteral("Device not active");
    case Jammed:
        return QStringLiteral("Card jam");
    case DoorOpen:
        return QStringLiteral("Cartridge door open");
    case CartridgeEmpty:
        return QStringLiteral("Cartridge empty");
    case CardAtRfid:
        return QStringLiteral("Card already at RFID position");
    case NoCardAtRfid:
        return QStringLiteral("No card at RFID position");
    case NoCardInMouth:
        return QStringLiteral("No card in mouth");
    case MouthOccupied:
        return QStringLiteral("Card in mouth");
    default:
        // Values outside the enum, as well as any new codes, get the generic text.
        return QStringLiteral("Device error");
    }
}

CardPath::CardPath(QObject* parent)
    : QObject(parent)
{
}

int CardPath::cartridgePercent() const
{
    // Integer division truncates: 7 of 100 gives 7 and 1 of 3 gives 33. A capacity of 0 or less
    // gives 0, and a count above capacity is clamped to 100.
    return m_capacity > 0 ? qBound(0, m_cartridge * 100 / m_capacity, 100) : 0;
}

QString CardPath::cartridgeLevel() const
{
    // The count is checked before the percentage, so a non-empty cartridge that rounds to 0% (1 of
    // 200) reports "reserve", not "empty".
    if (m_cartridge <= 0)
        return QStringLiteral("empty");
    const int percent = cartridgePercent();
    if (percent <= 10)
        return QStringLiteral("reserve");
    if (percent >= 90)
        return QStringLiteral("full");
    return QStringLiteral("normal");
}

void CardPath::storeCard(const CardMemory& card)
{
    if (card.uid.isEmpty())
        return;
    // An existing memory with the same UID is replaced.
    m_cards.insert(card.uid, card);
    emit memoryChanged(card.uid);
}

void CardPath::setActive(bool active)
{
    // This setter and the three after it emit changed() only when the value actually changes.
    if (m_active == active)
        return;
    m_active = active;
    emit changed();
}

void CardPath::setJammed(bool jammed)
{
    if (m_jammed == jammed)
        return;
    m_jammed = jammed;
    emit changed();
}

void CardPath::setDoorOpen(bool open)
{
    if (m_doorOpen == open)
        return;
    m_doorOpen = open;
    emit changed();
}

void CardPath::setAcceptEnabled(bool enabled)
{
    if (m_acceptEnabled == enabled)
        return;
    m_acceptEnabled = enabled;
    emit changed();
}

void CardPath::setCartridge(int count, int capacity)
{
    // A negative capacity (the default -1) keeps the current one, and the count is clamped to
    // zero; changed() is emitted even when nothing differs.
    if (capacity >= 0)
        m_capacity = capacity;
    m_cartridge = qMax(0, count);
    emit changed();
}

int CardPath::checkDevice() const
{
    // Checks run in this order, so a device that is open and jammed reports DoorOpen, and an
    // inactive one reports NotActive first.
    if (!m_active)
        return NotActive;
    if (m_doorOpen)
        return DoorOpen;
    if (m_jammed)
        return Jammed;
    return NoError;
}

int CardPath::checkIssue() const
{
    if (const int error = checkDevice())
        return error;
    if (cardInRfid())
        return CardAtRfid;
    // An occupied RFID position is reported before an empty cartridge.
    if (m_cartridge <= 0)
        return CartridgeEmpty;
    return NoError;
}

int CardPath::issue()
{
    if (const int error = checkIssue())
        return error;
    CardMemory blank;
    // The blank goes straight to the RFID position with the configured blank type. The count is
    // decreased before setRfid, so listeners to changed() already see the new count.
    blank.uid = makeUid();
    blank.type = m_blankType;
    m_cards.insert(blank.uid, blank);
    --m_cartridge;
    setRfid(blank.uid);
    return NoError;
}

int CardPath::checkEject() const
{
    if (const int error = checkDevice())
        return error;
    if (!cardInRfid())
        return NoCardAtRfid;
    if (cardInMouth())
        return MouthOccupied;
    return NoError;
}

int CardPath::eject()
{
    if (const int error = checkEject())
        return error;
    m_mouth = m_rfid;
    setRfid(QString());
    return NoError;
}

int CardPath::checkAccept() const
{
    if (const int error = checkDevice())
        return error;
    if (!cardInMouth())
        return NoCardInMouth;
    if (cardInRfid())
        return CardAtRfid;
    return NoError;
}

int CardPath::accept()
{
    if (const int error = checkAccept())
        return error;
    // The accept-enabled flag is not checked here; it only governs whether insertCard draws a card
    // in by itself.
    const QString uid = m_mouth;
    m_mouth.clear();
    setRfid(uid);
    return NoError;
}

int CardPath::checkDispose() const
{
    if (const int error = checkDevice())
        return error;
    return cardInRfid() ? NoError : NoCardAtRfid;
}

int CardPath::dispose()
{
    if (const int error = checkDispose())
        return error;
    const QString uid = m_rfid;
    m_bin.append(uid);
    setRfid(QString());
    emit cardDisposed(uid);
    return NoError;
}

int CardPath::checkCollect() const
{
    if (const int error = checkDevice())
        return error;
    // Collecting succeeds with a card at RFID or in the mouth; with neither, the error is
    // NoCardAtRfid.
    return cardInRfid() || cardInMouth() ? NoError : NoCardAtRfid;
}

int CardPath::collect()
{
    if (const int error = checkCollect())
        return error;
    // A card at RFID takes priority and the mouth card stays where it is.
    if (cardInRfid())
        return dispose();
    const QString uid = m_mouth;
    m_mouth.clear();
    m_bin.append(uid);
    // The mouth branch emits changed() itself because it does not pass through setRfid.
    emit changed();
    emit cardDisposed(uid);
    return NoError;
}

bool CardPath::takeCard()
{
    if (!cardInMouth())
        return false;
    const QString uid = m_mouth;
    m_mouth.clear();
    m_hand.append(uid);
    emit changed();
    emit cardTaken(uid);
    return true;
}

bool CardPath::insertCard(const QString& uid)
{
    // Rejects unknown cards, an occupied mouth, and the card that is already at RFID.
    if (!m_cards.contains(uid) || cardInMouth() || m_rfid == uid)
        return false;
    // Takes the card out of the hand or the bin; the mouth was checked to be empty.
    removeEverywhere(uid);
    // The card is drawn in only with acceptance on, a healthy device and a free RFID position; the
    // signals come in the order cardDrawingIn, then changed() and cardArrivedAtRfid from setRfid,
    // then cardInserted. Otherwise the card waits in the mouth.
    if (m_acceptEnabled && checkDevice() == NoError && !cardInRfid()) {
        emit cardDrawingIn(uid);
        setRfid(uid);
        emit cardInserted(uid);
    } else {
        m_mouth = uid;
        emit changed();
    }
    return true;
}

bool CardPath::insertCard(const CardMemory& card)
{
    // The same checks run before storeCard, so a rejected insert does not overwrite the memory of
    // a card with that UID.
    if (card.uid.isEmpty() || cardInMouth() || m_rfid == card.uid)
        return false;
    storeCard(card);
    return insertCard(card.uid);
}

QString CardPath::newBlankCard()
{
    CardMemory blank;
    blank.uid = makeUid();
    blank.type = m_blankType;
    m_cards.insert(blank.uid, blank);
    // A new blank goes to the driver's hand and does not take a card from the cartridge.
    m_hand.append(blank.uid);
    emit changed();
    return blank.uid;
}

bool CardPath::forgetCard(const QString& uid)
{
    // Only cards in the hand or the bin can be forgotten; cards at RFID or in the mouth are
    // refused.
    if (!m_hand.contains(uid) && !m_bin.contains(uid))
        return false;
    removeEverywhere(uid);
    m_cards.remove(uid);
    emit changed();
    return true;
}

void CardPath::placeAtRfid(const QString& uid)
{
    // A non-empty unknown UID is ignored without a signal; an empty UID clears the position.
    if (!uid.isEmpty() && !m_cards.contains(uid))
        return;
    if (!uid.isEmpty())
        removeEverywhere(uid);
    // Placing a card over another at RFID removes the old one from every position, while its
    // memory stays in m_cards.
    setRfid(uid);
}

void CardPath::placeInMouth(const QString& uid)
{
    if (!uid.isEmpty() && !m_cards.contains(uid))
        return;
    if (!uid.isEmpty())
        removeEverywhere(uid);
    m_mouth = uid;
    emit changed();
}

QString CardPath::returnBlankToCartridge()
{
    const QString uid = m_rfid;
    if (uid.isEmpty() || !m_cards.value(uid).isBlank())
        return QString();
    // The count is not bounded by capacity; cartridgePercent clamps its result at 100.
    ++m_cartridge;
    setRfid(QString());
    m_cards.remove(uid);
    return uid;
}

QJsonObject CardPath::toJson() const
{
    QJsonObject cards;
    for (const CardMemory& card : m_cards)
        cards.insert(card.uid, card.toJson());
    // Empty positions appear as JSON null rather than empty strings.
    auto orNull = [](const QString& uid) { return uid.isEmpty() ? QJsonValue() : QJsonValue(uid); };
    return QJsonObject {
        { "active", m_active },
        { "jammed", m_jammed },
        { "doorOpen", m_doorOpen },
        { "acceptEnabled", m_acceptEnabled },
        { "cartridge",
            QJsonObject { { "count", m_cartridge }, { "capacity", m_capacity }, { "level", cartridgeLevel() },
                { "percent", cartridgePercent() } } },
        { "rfid", orNull(m_rfid) },
        { "mouth", orNull(m_mouth) },
        { "bin", QJsonArray::fromStringList(m_bin) },
        { "hand", QJsonArray::fromStringList(m_hand) },
        { "cards", cards },
    };
}

QString CardPath::makeUid()
{
    // Seven-byte UIDs as readers print them; never one the path already knows.
    QString uid;
    do {
        // The counter is added to a fixed base and padded to 12 upper-case hex digits after "04",
        // giving 14 hex digits. The loop skips UIDs already taken, for example by storeCard.
        uid = QStringLiteral("04%1").arg(0x5A3C0000ull + ++m_serial, 12, 16, QLatin1Char('0')).toUpper();
    } while (m_cards.contains(uid));
    return uid;
}

void CardPath::setRfid(const QString& uid)
{
    const QString old = m_rfid;
    // An unchanged position still emits changed(), so each caller gets its notification, for
    // example placeAtRfid("") with nothing at RFID; no left or arrived signal is sent.
    if (old == uid) {
        emit changed();
        return;
    }
    m_rfid = uid;
    emit changed();
    // cardLeftRfid for the old card always comes before cardArrivedAtRfid for the new one.
    if (!old.isEmpty())
        emit cardLeftRfid(old);
    if (!uid.isEmpty())
        emit cardArrivedAtRfid(uid);
}

void CardPath::removeEverywhere(const QString& uid)
{
    m_hand.removeAll(uid);
    m_bin.removeAll(uid);
    if (m_mouth == uid)
        m_mouth.clear();
    // Clearing RFID goes through setRfid, so cardLeftRfid is emitted; the hand, bin and mouth
    // removals emit nothing here, and callers emit changed() themselves.
    if (m_rfid == uid)
        setRfid(QString());
}
