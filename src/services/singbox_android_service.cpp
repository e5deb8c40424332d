/*
 * Disposal completes at once; the coroutine returns without doing any work.
 */
#include "services/singbox_android_service.h"

namespace kivo {

QCoro::Task<> SingBoxAndroidService::dispose()
{
    co_return;
}

} // namespace kivo
