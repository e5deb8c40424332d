// The program's device information on Windows, field by field, for the tests under Wine:
// "device_probe" prints "device id: ID" (or "device id unreadable: WHY"), then
// "computer name: NAME" (or "computer name unreadable: WHY") and "os: windows".
#include "core/failures.h"
#include "platform/device_info.h"

#include <QCoreApplication>

#include <cstdio>
#include <functional>

using namespace kivo;

namespace {

void show(const char *field, const std::function<QString()> &read)
{
    try {
        std::printf("%s: %s\n", field, qPrintable(read()));
    } catch (const std::exception &e) {
        std::printf("%s unreadable: %s\n", field, qPrintable(errorText(e)));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const auto device = createDeviceInfo();
    show("device id", [&] { return device->deviceId(); });
    show("computer name", [&] { return device->computerName(); });
    show("os", [&] { return device->os(); });
    std::fflush(stdout);
    return 0;
}
