#pragma once
// The main of a Qt Test program that draws on a real X server.

#include "support/xvfb.h"

#include <QTest>

#include <cstdio>

namespace kivo::test {

// Xvfb of `screen` (such as "1280x1024x24") comes up first, then the application on it;
// `server` points at it while the tests run. Windows that close do not end the application.
template <typename Application, typename Test>
int execOnXvfb(int argc, char **argv, const QString &screen, Xvfb **server = nullptr)
{
    Xvfb xvfb;
    const QString problem = xvfb.start({QStringLiteral("-screen"), QStringLiteral("0"), screen});
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(problem));
        return 1;
    }
    if (server)
        *server = &xvfb;
    qputenv("QT_QPA_PLATFORM", "xcb");
    Application app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace kivo::test
