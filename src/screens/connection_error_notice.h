#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace kivo {

class LangService;
class SnackBarQueue;
class VpnProvider;

// Tells the user why the connection is in the error state, which the home screen only
// heads "ERROR": the reason, once per error, in the window's snack bar. The program's own
// reasons read in the user's language; what the system or another program said inside
// them stays as it was said. The traffic limit has a heading of its own and no notice.
class ConnectionErrorNotice : public QObject {
    Q_OBJECT
public:
    // `queue`: the window's snack bars; may go before this object.
    ConnectionErrorNotice(VpnProvider &vpn, const LangService &lang, SnackBarQueue *queue, QObject *parent = nullptr);

    // `errorMessage` as the user reads it ("ru": Russian, else English): its text form
    // kept ("Exception: " and the message), the program's own words translated.
    static QString shownReason(const QString &errorMessage, bool russian);
    // Shows `errorMessage` in `queue` as the notice does.
    static void tell(SnackBarQueue *queue, const QString &errorMessage, bool russian);

    static constexpr int kDurationMs = 6000;

private:
    void onChanged();

    VpnProvider &m_vpn;
    const LangService &m_lang;
    QPointer<SnackBarQueue> m_queue;
    // The error that was last told while the status stays "error" (nothing otherwise).
    std::optional<QString> m_told;
};

} // namespace kivo
