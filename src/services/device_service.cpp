/*
 * Lists, records and deletes the signed-in user's session documents under users/<uid>/sessions
 * through the REST client. All three requests go through sessionRequest, which sends through the
 * signed-in client: a refused token is renewed and tried once more, and other failures are
 * dropped. The list is kept in m_sessions, and changed() follows a reload. Recording the current
 * device first reloads the list and writes only when this device is already listed or fewer than
 * kSessionLimit sessions are. Each public call needs a signed-in uid and returns at once without
 * one.
 */
#include "services/device_service.h"

#include "backend/firestore_values.h"
#include "core/async.h"
#include "core/failures.h"
#include "core/log.h"
#include "platform/device_info.h"
#include "services/app_dio.h"
#include "services/auth_service.h"

#include <QDateTime>

namespace kivo {

namespace {

// Path segments of the user's session collection; a document path appends the session id, e.g.
// users/u1/sessions/dev1.
QStringList sessionsPath(const QString &uid)
{
    return {QStringLiteral("users"), uid, QStringLiteral("sessions")};
}

} // namespace

DeviceService::DeviceService(const AppConfig &config, AuthService *auth, AppDio *dio, const DeviceInfo *device,
                             QObject *parent)
    : QObject(parent), m_rest(config), m_auth(auth), m_device(device), m_requests(dio->signedInClient(this))
{
}

DeviceService::~DeviceService() = default;

QString DeviceService::getDeviceId() const
{
    // An empty id and a read that throws both fall back to kUnknownDevice, so every device without
    // a readable id uses that one session id.
    try {
        const QString id = m_device->deviceId();
        if (!id.isEmpty())
            return id;
    } catch (const std::exception &) {
    }
    return QString::fromLatin1(kUnknownDevice);
}

DeviceSession DeviceService::sessionFrom(const fs::Document &doc, const QString &deviceId) const
{
    const fs::Fields fields = doc.fields();
    DeviceSession s;
    s.id = doc.id();
    // A missing name or OS shows as "Unknown"; a missing timestamp shows as now, so such a session
    // looks just active.
    s.deviceName = fields.string(QStringLiteral("deviceName")).value_or(QStringLiteral("Unknown"));
    s.os = fields.string(QStringLiteral("os")).value_or(QStringLiteral("Unknown"));
    const auto lastActive = fields.timestamp(QStringLiteral("lastActive"));
    s.lastActive = lastActive ? lastActive->toLocalTime() : QDateTime::currentDateTime();
    // The session id is the device id it was written under, so this marks the row for this device.
    s.isCurrent = s.id == deviceId;
    return s;
}

QCoro::Task<> DeviceService::fetchSessions()
{
    const auto uid = m_auth->uid();
    if (!uid)
        co_return;
    try {
        // Failures end here silently; a reload that returns no documents still emits changed()
        // while the old list stays.
        co_await fetchSessionsREST(*uid, getDeviceId());
        Q_EMIT changed();
    } catch (const std::exception &) {
    }
}

QCoro::Task<> DeviceService::fetchSessionsREST(QString uid, QString deviceId)
{
    return sessionRequest(Request::List, std::move(uid), std::move(deviceId), DeviceDetails());
}

QCoro::Task<> DeviceService::recordCurrentSessionREST(QString uid, QString deviceId, DeviceDetails device)
{
    return sessionRequest(Request::Write, std::move(uid), std::move(deviceId), std::move(device));
}

QCoro::Task<> DeviceService::logoutDeviceREST(QString uid, QString sessionId)
{
    return sessionRequest(Request::Delete, std::move(uid), std::move(sessionId), DeviceDetails());
}

QCoro::Task<> DeviceService::sessionRequest(Request request, QString uid, QString id, DeviceDetails device)
{
    // The lambda holds copies of the arguments, so a retry with a renewed token sends the same
    // request.
    auto send = [this, request, uid, id, device](HttpClient &client, QString token) {
        return sendSessionRequest(client, std::move(token), request, uid, id, device);
    };
    // A refused token gets one repeat with a fresh one; everything else is dropped.
    co_await m_requests.send(send, SignedInClient::Refused::renewsOnce, SignedInClient::Failures::dropped);
}

QCoro::Task<> DeviceService::sendSessionRequest(HttpClient &client, QString token, Request request, QString uid,
                                                QString id, DeviceDetails device)
{
    if (request == Request::List) {
        const auto docs = co_await m_rest.list(client, sessionsPath(uid), token);
        // The database leaves "documents" out for an empty collection; the list then
        // keeps what it showed.
        if (docs && !docs->isEmpty()) {
            QList<DeviceSession> sessions;
            for (const fs::Document &doc : *docs)
                sessions << sessionFrom(doc, id);
            m_sessions = sessions;
        }
    } else if (request == Request::Write) {
        // lastActive is set to the current time on every write, so recording again refreshes the
        // session's time.
        const QJsonObject fields{{QStringLiteral("deviceName"), fs::stringValue(device.computerName)},
                                 {QStringLiteral("os"), fs::stringValue(device.os)},
                                 {QStringLiteral("lastActive"), fs::timestampValue(fs::now())}};
        // The document is named by the device id, so each write of one device goes to the same
        // document.
        co_await m_rest.write(client, sessionsPath(uid) << id, token, fields);
    } else {
        co_await m_rest.remove(client, sessionsPath(uid) << id, token);
    }
}

QCoro::Task<> DeviceService::recordCurrentSession()
{
    const auto uid = m_auth->uid();
    if (!uid)
        co_return;
    const QString deviceId = getDeviceId();
    // Without a name nothing is written: this failure is the caller's.
    const DeviceDetails device{m_device->computerName(), m_device->os()};
    try {
        // fetchSessions catches its own failures, so after a failed reload the check below runs on
        // the previous list.
        co_await fetchSessions();
        bool listed = false;
        for (const DeviceSession &s : std::as_const(m_sessions))
            listed = listed || s.id == deviceId;
        // Example: with five other devices listed this one is not written; with four, or when
        // already listed, it is.
        if (listed || m_sessions.size() < kSessionLimit) {
            co_await recordCurrentSessionREST(*uid, deviceId, device);
            co_return;
        }
        // At the limit nothing is written and only changed() is emitted.
        Q_EMIT changed();
        co_return;
    } catch (const std::exception &e) {
        // If anything above throws, the write is tried below without the limit check.
        Log::line(QStringLiteral("DeviceService: Plugin failed, using REST: ") + errorText(e));
    }
    co_await recordCurrentSessionREST(*uid, deviceId, device);
}

QCoro::Task<> DeviceService::logoutDevice(QString sessionId)
{
    const auto uid = m_auth->uid();
    if (!uid)
        co_return;
    try {
        co_await logoutDeviceREST(*uid, sessionId);
        // The reload runs as a separate task, so logoutDevice returns once the delete is done.
        spawn(this, [this] { return fetchSessions(); }, QStringLiteral("DeviceService: list"));
    } catch (const std::exception &) {
    }
}

} // namespace kivo
