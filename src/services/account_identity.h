#pragma once

#include "backend/accounts_client.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace kivo {

// Who the account is: the user signed in through the accounts client, or the stored REST
// session standing in for one. The account service keeps it; its tokens and its profile
// read it from there, so that all of them follow the same user.
struct AccountIdentity {
    std::optional<AccountUser> user;
    std::optional<QJsonObject> session;

    std::optional<QString> uid() const
    {
        if (user)
            return user->uid;
        return sessionText(QStringLiteral("localId"));
    }
    std::optional<QString> email() const
    {
        if (user)
            return user->email;
        return sessionText(QStringLiteral("email"));
    }
    // A text member of the stored session, absent when missing or of another kind.
    std::optional<QString> sessionText(const QString &key) const
    {
        if (!session)
            return std::nullopt;
        const QJsonValue v = session->value(key);
        return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
    }
};

} // namespace kivo
