// Reads or writes the settings store from a process of its own:
//   settings_probe DIR write KEY VALUE | read KEY | remove KEY
#include "core/log.h"
#include "platform/encrypted_file_store.h"

#include <QCoreApplication>
#include "support/wait.h"

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kivo::Log::setConsoleEnabled(false);
    const QStringList a = app.arguments();
    if (a.size() < 4)
        return 2;
    auto store = kivo::createSettingsStore(a[1]);
    int code = 0;
    try {
        if (a[2] == QLatin1String("write") && a.size() == 5) {
            kivo::test::wait(store->write(a[3], a[4]));
        } else if (a[2] == QLatin1String("read")) {
            const auto v = kivo::test::wait(store->read(a[3]));
            if (v)
                std::fputs(v->toUtf8().constData(), stdout);
            else
                code = 3;
        } else if (a[2] == QLatin1String("remove")) {
            kivo::test::wait(store->remove(a[3]));
        } else {
            return 2;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        code = 1;
    }
    // What the store said, for the caller to look at.
    for (const QString &l : kivo::Log::lines())
        std::fprintf(stderr, "%s\n", l.toUtf8().constData());
    return code;
}
