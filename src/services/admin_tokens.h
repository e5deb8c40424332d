#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kivo {

class AppDio;
class SettingsStore;

// The panels' admin tokens: cached, kept in the settings store under kKeyPrefix and the
// panel's index, and fetched from the backend ("getMarzbanToken") when there is none or
// a panel refused the one it was given.
class AdminTokens : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kKeyPrefix = "mz_token_";

    AdminTokens(SettingsStore *store, AppDio *dio, QObject *parent = nullptr);

    // A new list of panels: the cached tokens were for the indexes of the old one.
    void setPanels(QStringList names);

    // The cached or stored token of panel `index`, else a fresh one; empty when the
    // backend gave none.
    QCoro::Task<QString> token(int index);
    // A fresh token from the backend, cached and stored; empty when it gave none.
    QCoro::Task<QString> refresh(int index);
    // Forgets every token, cached and stored.
    QCoro::Task<> forgetAll();

private:
    static QString keyOf(int index);
    QString panelName(int index) const;

    SettingsStore *m_store;
    AppDio *m_dio;
    QStringList m_panels;
    QMap<int, QString> m_cache;
};

} // namespace kivo
