#pragma once

#include "screens/screen_services.h"
#include "widgets/frame_clock.h"
#include "widgets/navigator.h"

#include <QCoro/QCoroTask>

#include <vector>

class QLabel;
class QStackedLayout;

namespace kivo {

class PillButton;
class Spinner;
class TextField;

// Sign-in and registration with e-mail and password, the password-reset mail, the
// language tabs, the terms, and going on as a guest. It never leaves by itself: the root
// replaces it once the account service reports a user or guest mode.
class AuthScreen : public Page {
    Q_OBJECT
public:
    explicit AuthScreen(const ScreenServices &services, QWidget *parent = nullptr);

    bool isLogin() const { return m_isLogin; }
    bool isLoading() const { return m_isLoading; }
    bool agreedToTerms() const { return m_agreed; }

    // What a failure notice shows of `message`: the part after its last "]", trimmed,
    // or the whole message when it has none.
    static QString shownError(const QString &message);

    static constexpr int kEntranceMs = 1100;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct EntrancePart {
        QWidget *widget;
        int delayMs;
        int durationMs;
        enum class Kind { fade, fromLeft, fromRight, grow, fadeGrow } kind;
    };

    void refresh();
    void setLoading(bool loading);
    void handleEmailAuth();
    QCoro::Task<> emailAuth(bool login, QString email, QString password);
    void forgotPassword();
    QCoro::Task<> sendReset(QString email);
    void showError(const QString &message);
    void setLanguage(const QString &code);
    void openTerms();
    void startEntrance();
    void entranceFrame(double value);
    void endEntrance();

    ScreenServices m_services;
    bool m_isLoading = false;
    bool m_isLogin = true;
    bool m_agreed = false;

    QAbstractButton *m_ru;
    QAbstractButton *m_en;
    QLabel *m_title;
    QLabel *m_subtitle;
    TextField *m_email;
    TextField *m_password;
    PillButton *m_forgot;
    QAbstractButton *m_agree;
    QLabel *m_agreeText;
    QStackedLayout *m_mainStack;
    PillButton *m_main;
    Spinner *m_spinner;
    PillButton *m_toggle;
    PillButton *m_skip;

    Animation m_entrance;
    std::vector<EntrancePart> m_parts;
    double m_circleOpacity = 1;
};

} // namespace kivo
