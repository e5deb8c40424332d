#pragma once
// A private X server for tests that need X11 (hot key, tray), and xdotool to type on it.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kivo::test {

class Xvfb {
public:
    ~Xvfb() { stop(); }

    // Starts Xvfb on a free display and points DISPLAY at it. Empty on success, else why not.
    // `screens`: Xvfb's screen options (several screens side by side with "+xinerama").
    QString start(const QStringList &screens = {QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24")})
    {
        // -displayfd: Xvfb takes a free display number and writes it once it accepts clients.
        // -noreset: no server reset (refusing connections for a moment) when the last client leaves.
        m_process.start(QStringLiteral("Xvfb"),
                        QStringList{QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                                    QStringLiteral("-nolisten"), QStringLiteral("tcp")}
                            + screens);
        if (!m_process.waitForStarted(5000))
            return QStringLiteral("Xvfb is not installed");
        QByteArray number;
        while (!number.endsWith('\n') && m_process.waitForReadyRead(10000))
            number += m_process.readAllStandardOutput();
        if (!number.endsWith('\n'))
            return QStringLiteral("Xvfb did not start");
        m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
        qputenv("DISPLAY", m_display.toLocal8Bit());
        qunsetenv("WAYLAND_DISPLAY");
        qputenv("XDG_SESSION_TYPE", "x11");
        return QString();
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

    QString display() const { return m_display; }

    // Runs xdotool against this display; its exit code (-1 when it did not finish).
    int xdotool(const QStringList &args) const
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("xdotool"), args);
        if (!p.waitForFinished(10000))
            return -1;
        return p.exitCode();
    }

private:
    QProcess m_process;
    QString m_display;
};

} // namespace kivo::test
