#pragma once

#include <QString>

#include <memory>

namespace kivo {

// Hands a file to the desktop so that the user can pass it on. Linux: its folder opens in
// the file manager; Windows: Explorer opens with the file selected.
class Share {
public:
    virtual ~Share() = default;

    // Returns once the desktop has taken the file; throws AppException when the file is
    // missing or nothing could show it. `text` describes the file where the desktop can use it.
    virtual void shareFile(const QString &path, const QString &text) = 0;
};

std::unique_ptr<Share> createShare();

} // namespace kivo
