#pragma once

#include "backend/firestore_rest.h"
#include "backend/signed_in_client.h"
#include "core/app_config.h"
#include "models/models.h"
#include "platform/device_info.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

namespace kivo {

class AppDio;
class AuthService;

// The devices the user is signed in on, one document each under the user's "sessions";
// this device records itself while fewer than five are listed, and the user can sign
// other devices out. REST failures are dropped: the list shows the last data it had.
class DeviceService : public QObject {
    Q_OBJECT
public:
    static constexpr int kSessionLimit = 5;
    static constexpr const char *kUnknownDevice = "unknown_device";

    DeviceService(const AppConfig &config, AuthService *auth, AppDio *dio, const DeviceInfo *device,
                  QObject *parent = nullptr);
    ~DeviceService() override;

    const QList<DeviceSession> &sessions() const { return m_sessions; }

    // Reloads sessions() and notifies; never fails.
    QCoro::Task<> fetchSessions();
    // Writes this device's session when the limit allows it, under "unknown_device" when
    // this computer's id cannot be read. Fails only when its name cannot be read.
    QCoro::Task<> recordCurrentSession();
    // Deletes that session and reloads the list; never fails.
    QCoro::Task<> logoutDevice(QString sessionId);

Q_SIGNALS:
    void changed();

private:
    QString getDeviceId() const;
    QCoro::Task<> fetchSessionsREST(QString uid, QString deviceId);
    QCoro::Task<> recordCurrentSessionREST(QString uid, QString deviceId, DeviceDetails device);
    QCoro::Task<> logoutDeviceREST(QString uid, QString sessionId);
    enum class Request { List, Write, Delete };
    // One request on the sessions; `id` is this device's id (list, write) or the session's (delete).
    // `device` names this computer for a write.
    QCoro::Task<> sessionRequest(Request request, QString uid, QString id, DeviceDetails device);
    QCoro::Task<> sendSessionRequest(HttpClient &client, QString token, Request request, QString uid, QString id,
                                     DeviceDetails device);
    DeviceSession sessionFrom(const fs::Document &doc, const QString &deviceId) const;

    FirestoreRest m_rest;
    AuthService *m_auth;
    const DeviceInfo *m_device;
    SignedInClient m_requests;
    QList<DeviceSession> m_sessions;
};

} // namespace kivo
