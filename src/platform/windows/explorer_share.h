#pragma once

#include "platform/share.h"

namespace kivo {

// Opens Explorer with the file selected, started directly (no shell) from the Windows folder.
class ExplorerShare : public Share {
public:
    void shareFile(const QString &path, const QString &text) override;
};

} // namespace kivo
