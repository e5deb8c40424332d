#pragma once

#include "platform/settings_store.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

namespace kivo {

// The interface language and the built-in table of short texts in English and Russian.
class LangService : public QObject {
    Q_OBJECT
public:
    // Starts reading the stored language at once.
    explicit LangService(SettingsStore *store, QObject *parent = nullptr);

    QString locale() const { return m_locale; }
    bool isLoaded() const { return m_isLoaded; }

    QCoro::Task<> init();
    // Any code is taken; a failed store write is passed on and nobody is notified.
    QCoro::Task<> setLocale(QString code);
    // The text of `key` in the current language, else the key itself.
    QString t(const QString &key) const;
    // The language code that t() looks up for `locale`: deprecated codes ("iw") in
    // their current form ("he").
    static QString languageCode(const QString &locale);

    // The table's keys in stored order, and one text of the table (empty when missing).
    static QStringList keys();
    static QString text(const QString &language, const QString &key);

    static constexpr auto kLangKey = "app_lang";

Q_SIGNALS:
    void changed();

private:
    QPointer<SettingsStore> m_store;
    QString m_locale = QStringLiteral("ru");
    bool m_isLoaded = false;
};

} // namespace kivo
