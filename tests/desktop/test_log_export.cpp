// Log export: the collected lines, masked, in a file only the user can read, handed to
// the Linux share facility (with the file manager replaced by a recorder).
#include "core/log.h"
#include "platform/linux/folder_share.h"
#include "services/log_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kivo;

namespace {

// Registered as a secret before it is logged, then expected to appear only as "***" in the export.
const QString kToken = QStringLiteral("eyJhbGciOiJSUzI1NiJ9.export-test-token.sig");

// Returns an empty array when the file cannot be opened, so a missing file and an empty file read
// the same; the empty-log case checks that the file exists separately.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// lstat does not follow symbolic links, so a link's own mode is read. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so a private directory
// gives 0700. Returns 0 when lstat fails.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The real Linux share, with a recorder where the file manager would open.
struct RecordingShare {
    // Every URL handed to the opener, in call order.
    QList<QUrl> opened;
    // The opener's return value; false acts as if no file manager could be opened.
    bool answer = true;
    // The lambda captures this, so the recorder must stay where it was built; every test keeps it
    // as a local that outlives the export calls.
    FolderShare share{[this](const QUrl &url) {
        opened << url;
        return answer;
    }};
};

// Every collected line that contains the export error prefix.
QStringList exportErrors()
{
    return Log::lines().filter(QStringLiteral("Error exporting logs: "));
}

} // namespace

class TestLogExport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Log output goes only to the collected lines that the tests read.
    void initTestCase() { Log::setConsoleEnabled(false); }
    // Each test starts from an empty log, so the exported file holds only that test's lines.
    void init() { Log::clear(); }

    void exportsTheCollectedLinesMasked()
    {
        // The secret must be registered before the line that carries it is logged.
        Log::registerSecret(kToken);
        Log::line(QStringLiteral("AuthService: signed in"));
        Log::line(QStringLiteral("AuthService: token ") + kToken + QStringLiteral(" refreshed"));
        // Cyrillic text and a symbol check that the file is written as UTF-8.
        Log::line(QStringLiteral("VpnWindowsService: подключено ✓"));
        // Log::lines() already holds masked text: the export is compared against this snapshot
        // joined with newlines.
        const QStringList before = Log::lines();

        QTemporaryDir temp;
        RecordingShare recorder;
        // The given temporary folder is only the parent; the export goes into a per-user subfolder
        // named after the uid.
        LogService::exportLogs(recorder.share, temp.path());

        // For uid 1000, for example, the folder is "kivo_vpn-1000" inside the temporary folder.
        const QString folder = temp.filePath(QStringLiteral("kivo_vpn-%1").arg(::getuid()));
        const QString path = folder + QStringLiteral("/kivo_vpn_logs.txt");
        QCOMPARE(LogService::exportPath(temp.path()), path);
        const QByteArray content = readFile(path);
        // Lines are joined by '\n' with no trailing newline.
        QCOMPARE(content, QByteArray("AuthService: signed in\n"
                                     "AuthService: token *** refreshed\n")
                              + QStringLiteral("VpnWindowsService: подключено ✓").toUtf8());
        QVERIFY(!content.contains(kToken.toUtf8()));
        QCOMPARE(content, before.join(QLatin1Char('\n')).toUtf8());
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(modeOf(path), mode_t(0600));
        // The opener receives the folder, not the file, and only once.
        QCOMPARE(recorder.opened, QList<QUrl>{QUrl::fromLocalFile(folder)});
        QVERIFY(exportErrors().isEmpty());
    }

    // A short Hysteria2 password: masked inside its link by the link's structure; on its
    // own it cannot be told from an ordinary word, so registering it masks nothing.
    void shortCredentialsAreMaskedInTheExport()
    {
        // A four-character secret.
        Log::registerSecret(QStringLiteral("k7Qz"));
        // The user part of the hy2 link is masked because of where it sits in the link, not
        // because it matches the registered secret.
        Log::line(QStringLiteral("VpnProvider: connecting with hy2://k7Qz@198.51.100.7:443?sni=h.example#NL"));
        // Even a one-character user part that was never registered is masked.
        Log::line(QStringLiteral("VpnProvider: link hy2://q@198.51.100.8:443"));
        // The same short secret standing alone stays visible.
        Log::line(QStringLiteral("SING-BOX STDERR: auth k7Qz rejected"));

        QTemporaryDir temp;
        RecordingShare recorder;
        LogService::exportLogs(recorder.share, temp.path());
        const QByteArray content = readFile(LogService::exportPath(temp.path()));
        QCOMPARE(content, QByteArray("VpnProvider: connecting with hy2://***@198.51.100.7:443?sni=h.example#NL\n"
                                     "VpnProvider: link hy2://***@198.51.100.8:443\n"
                                     "SING-BOX STDERR: auth k7Qz rejected"));
    }

    void secondExportReplacesTheFile()
    {
        QTemporaryDir temp;
        RecordingShare recorder;
        Log::line(QStringLiteral("first export line one"));
        Log::line(QStringLiteral("first export line two"));
        LogService::exportLogs(recorder.share, temp.path());
        const QString path = LogService::exportPath(temp.path());
        QCOMPARE(readFile(path), QByteArray("first export line one\nfirst export line two"));

        // The new content is shorter than the old, so any text left over from the first export
        // would show up in the comparison.
        Log::clear();
        Log::line(QStringLiteral("second"));
        LogService::exportLogs(recorder.share, temp.path());
        QCOMPARE(readFile(path), QByteArray("second"));
        // Rewriting the file keeps its mode at 0600.
        QCOMPARE(modeOf(path), mode_t(0600));

        // An empty log still gives a (zero-byte) file to share.
        Log::clear();
        // An empty log still returns the path.
        QCOMPARE(LogService::exportLogs(recorder.share, temp.path()), std::optional<QString>(path));
        QVERIFY(QFile::exists(path));
        QCOMPARE(readFile(path), QByteArray());
        // One opener call per export, each with the same folder.
        QCOMPARE(recorder.opened.size(), 3);
        QCOMPARE(recorder.opened.first(), recorder.opened.last());
    }

    void aFolderOthersCouldOpenIsMadePrivate()
    {
        QTemporaryDir temp;
        const QString folder = temp.filePath(QStringLiteral("kivo_vpn-%1").arg(::getuid()));
        QVERIFY(QDir().mkdir(folder));
        // chmod is used here because the mode given to mkdir is reduced by the umask.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
        RecordingShare recorder;
        // The export tightens the existing folder to 0700 and still opens it.
        LogService::exportLogs(recorder.share, temp.path());
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(recorder.opened.size(), 1);
    }

    void failuresAreLogged_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("temporary folder is a file") << QStringLiteral("temp-is-file");
        QTest::newRow("no temporary folder") << QStringLiteral("no-temp");
        QTest::newRow("private folder is a link") << QStringLiteral("folder-is-link");
        QTest::newRow("file name taken by a folder") << QStringLiteral("file-is-folder");
        QTest::newRow("no file manager") << QStringLiteral("no-file-manager");
    }

    void failuresAreLogged()
    {
        QFETCH(QString, fault);
        // elsewhere is the target of the planted link and must stay empty.
        QTemporaryDir temp, elsewhere;
        QString tempFolder = temp.path();
        const QString folder = temp.filePath(QStringLiteral("kivo_vpn-%1").arg(::getuid()));
        RecordingShare recorder;
        if (fault == QLatin1String("temp-is-file")) {
            // The temporary folder path names a regular file, created by opening it for writing.
            tempFolder = temp.filePath(QStringLiteral("plain-file"));
            QFile f(tempFolder);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (fault == QLatin1String("no-temp")) {
            tempFolder.clear();
        } else if (fault == QLatin1String("folder-is-link")) {
            // Planted by someone else in a shared temporary folder: never write through it.
            QVERIFY(QFile::link(elsewhere.path(), folder));
        } else if (fault == QLatin1String("file-is-folder")) {
            // mkpath puts a directory where the export file would go.
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/kivo_vpn_logs.txt")));
        } else {
            // The file is written, but opening the folder fails.
            recorder.answer = false;
        }
        Log::line(QStringLiteral("a line to export"));

        // Must not throw; the path comes back only when the file was written.
        const std::optional<QString> written = LogService::exportLogs(recorder.share, tempFolder);
        // Only the no-file-manager row gets a path back: there the file was written and only the
        // opening failed, which is still logged as an error.
        QCOMPARE(written.has_value(), fault == QLatin1String("no-file-manager"));
        if (written)
            QCOMPARE(*written, LogService::exportPath(tempFolder));

        const QStringList errors = exportErrors();
        // Exactly one error line per failure, with the exception text after the error label.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("Error exporting logs: Exception: ")), qPrintable(errors.first()));
        // Nothing was written through the planted link.
        QVERIFY(QDir(elsewhere.path()).isEmpty());
        // The opener is called only when the file was written.
        QCOMPARE(recorder.opened.size(), fault == QLatin1String("no-file-manager") ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestLogExport)
#include "test_log_export.moc"
