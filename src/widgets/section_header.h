#pragma once

#include "widgets/elided_label.h"

namespace kivo {

// The title over a group of list rows: small, bold, widely spaced, in the muted grey, with
// room above it.
class SectionHeader : public ElidedLabel {
    Q_OBJECT
public:
    explicit SectionHeader(const QString &text = {}, QWidget *parent = nullptr);

    static constexpr qreal kLetterSpacing = 1.2;
};

} // namespace kivo
