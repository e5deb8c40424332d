#pragma once

#include <QCoro/QCoroTask>

namespace kivo {

// The mobile engine's counterpart on the desktop: it holds nothing, and disposing of it
// has nothing to release.
class SingBoxAndroidService {
public:
    QCoro::Task<> dispose();
};

} // namespace kivo
