#pragma once

#include <QWidget>

namespace kivo {

class PillButton;

// The congratulation after a granted daily bonus: the amount in megabytes and OK.
class BonusDialog : public QWidget {
    Q_OBJECT
public:
    BonusDialog(int megabytes, bool russian, QWidget *parent = nullptr);

    PillButton *okButton() const { return m_ok; }

Q_SIGNALS:
    void done();

private:
    PillButton *m_ok;
};

} // namespace kivo
