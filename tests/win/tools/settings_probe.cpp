// The program's settings store on Windows, one step per process, for the tests under
// Wine: "settings_probe DIR write KEY VALUE" stores a value and ends; a later
// "settings_probe DIR read KEY" prints "value: VALUE" (or "absent"). Each run builds the
// store the program builds, so a read in a new process shows what survived a restart.
#include "core/failures.h"
#include "platform/encrypted_file_store.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>

#include <cstdio>
#include <optional>

using namespace kivo;

namespace {

QCoro::Task<> run(QStringList args)
{
    int code = 0;
    try {
        auto store = createSettingsStore(args[1], nullptr);
        if (args[2] == QLatin1String("write") && args.size() == 5) {
            co_await store->write(args[3], args[4]);
            std::printf("written to %s\n", qPrintable(store->location()));
        } else if (args[2] == QLatin1String("read") && args.size() == 4) {
            const std::optional<QString> v = co_await store->read(args[3]);
            std::printf("%s\n", v ? qPrintable(QStringLiteral("value: ") + *v) : "absent");
        } else {
            std::printf("usage: settings_probe DIR write KEY VALUE | DIR read KEY\n");
            code = 64;
        }
    } catch (const std::exception &e) {
        std::printf("failed: %s\n", qPrintable(errorText(e)));
        code = 2;
    }
    std::fflush(stdout);
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() < 4) {
        std::printf("usage: settings_probe DIR write KEY VALUE | DIR read KEY\n");
        return 64;
    }
    std::optional<QCoro::Task<>> task;
    QTimer::singleShot(0, &app, [&] { task.emplace(run(app.arguments())); });
    return app.exec();
}
