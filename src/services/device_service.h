#pragma once

#include "backend/firestore_rest.h"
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
    QCoro::Task<> fetchSessionsREST(QString uid, QString deviceId, bool retrying = false);
    QCoro::Task<> recordCurrentSessionREST(QString uid, QString deviceId, DeviceDetails device, bool retrying = false);
    QCoro::Task<> logoutDeviceREST(QString uid, QString sessionId, bool retrying = false);
    enum class Request { List, Write, Delete };
    // One request on the sessions; `id` is this device's id (list, write) or the session's (delete).
    // `device` names this computer for a write.
    QCoro::Task<> sessionRequest(Request request, QString uid, QString id, DeviceDetails device, bool retrying);
    static bool refusedToken(const std::exception_ptr &failure);
    DeviceSession sessionFrom(const fs::Document &doc, const QString &deviceId) const;

    FirestoreRest m_rest;
    AuthService *m_auth;
    AppDio *m_dio;
    const DeviceInfo *m_device;
    QList<DeviceSession> m_sessions;
};

} // namespace kivo
