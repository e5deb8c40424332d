/*
 * Hands out one process-wide navigator key, built on first call.
 */
#include "services/update_service.h"

namespace kivo {

NavigatorKey &UpdateService::navigatorKey()
{
    static NavigatorKey key;
    return key;
}

} // namespace kivo
