#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

// The memory of one simulated card as the reader service holds it. A blank
// card has no template. For the "ZELKv1" layout the usage log keeps the whole
// history: a write appends the entries it carries, a read returns the latest.
struct CardMemory {
    static const QString ZelkTemplate;
    static constexpr int DefaultType = 0x100;

    QString uid;
    int type = DefaultType;
    QString templateName;
    QJsonObject data; // template data; for "ZELKv1" without "usageLog"
    QJsonArray usageLog; // "ZELKv1" history, oldest first

    bool isBlank() const { return templateName.isEmpty(); }
    static bool isKnownTemplate(const QString& templateName);

    // {"uid", "type"}
    QJsonObject tagJson() const;
    // The card object; for "ZELKv1" with the latest `usageLogs` entries (all when negative).
    QJsonObject toJson(int usageLogs = -1) const;
    // A card object as tests script it; "usageLog" becomes the history.
    static CardMemory fromJson(const QJsonObject& card);

    // Lays the template's empty layout over the card.
    void format(const QString& templateName);
    // Applies a write request; returns the reader's error text, empty on success.
    QString write(const QJsonObject& request);
};
