#pragma once

#include "widgets/elided_label.h"

namespace kivo {

// The title over a group of list rows: small, grey, with room above it.
class SectionHeader : public ElidedLabel {
    Q_OBJECT
public:
    explicit SectionHeader(const QString &text = {}, QWidget *parent = nullptr);
};

} // namespace kivo
