/*
 * Builds the bonus congratulation: a gift icon, a title, the granted amount and an OK button, in
 * Russian or English as chosen by the constructor's flag. The texts are set once here and nothing
 * updates them later. Each click on OK re-emits as the done signal, and nothing in this file hides
 * or deletes the dialog.
 */
#include "screens/bonus_dialog.h"

#include "theme/app_theme.h"
#include "widgets/material_icon.h"
#include "widgets/pill_button.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace kivo {

BonusDialog::BonusDialog(int megabytes, bool russian, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("bonusDialog"));
    const Theme theme = AppTheme::theme(true);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(24, 24, 24, 16);
    col->setSpacing(12);
    auto *icon = new IconView(QStringLiteral("card_giftcard"), 48, this);
    icon->setColor(QColor::fromRgb(Palette::cyan));
    col->addWidget(icon, 0, Qt::AlignHCenter);
    auto *title = new QLabel(russian ? QStringLiteral("Поздравляем!") : QStringLiteral("Congratulations!"), this);
    title->setObjectName(QStringLiteral("bonusTitle"));
    title->setFont(theme.font(TextRole::titleLarge));
    title->setAlignment(Qt::AlignCenter);
    col->addWidget(title);
    // The number is printed exactly as given, so 50 reads "You received 50 MB bonus traffic!".
    // Zero or a negative value is shown unchanged too.
    const QString amount = QString::number(megabytes);
    auto *text = new QLabel(russian ? QStringLiteral("Вы получили ") + amount + QStringLiteral(" МБ бонусного трафика!")
                                    : QStringLiteral("You received ") + amount + QStringLiteral(" MB bonus traffic!"),
                            this);
    text->setObjectName(QStringLiteral("bonusText"));
    text->setFont(theme.font(TextRole::bodyLarge));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    col->addWidget(text);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    m_ok = new PillButton(QStringLiteral("OK"), PillButton::Variant::text, this);
    m_ok->setObjectName(QStringLiteral("bonusOk"));
    row->addWidget(m_ok);
    col->addLayout(row);
    // Each click emits done. The dialog itself stays as it is.
    connect(m_ok, &PillButton::clicked, this, &BonusDialog::done);
}

} // namespace kivo
