// Files another program holds for a moment (an antivirus scan, a cloud sync, an Explorer preview)
// are copied and removed once they are let go; a hold that lasts is refused with its cause.

#include "contents/content_manager.h"
#include "core/fs_util.h"
#include "support/test_env.h"

#include <QtTest>

#include <chrono>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace cm = tarn::content_manager;
namespace fs = tarn::fs;

class FileLocksTest : public QObject {
    Q_OBJECT
private slots:
    void brief_holds_are_waited_out_and_long_ones_refused();
};

void FileLocksTest::brief_holds_are_waited_out_and_long_ones_refused() {
#ifndef Q_OS_WIN
    QSKIP("files held without sharing exist only on Windows");
#else
    QTemporaryDir dir;
    const QString held = dir.filePath(QStringLiteral("clip.mp4"));
    tarn::test::write_file(held, "video bytes");
    // Held without any sharing, as a scanner does, for `ms`, from another thread.
    auto hold = [&](int ms) {
        HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(held).utf16()),
                               GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return std::thread([h, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            CloseHandle(h);
        });
    };

    std::thread brief = hold(600);
    QVERIFY(fs::is_locked(held));
    QString error;
    QVERIFY2(cm::copy_file_keep_times(held, dir.filePath(QStringLiteral("copy.mp4")), &error),
             qPrintable(error));
    brief.join();
    QCOMPARE(tarn::test::read_file(dir.filePath(QStringLiteral("copy.mp4"))), QByteArray("video bytes"));

    std::thread lasting = hold(4000);
    QVERIFY(!cm::copy_file_keep_times(held, dir.filePath(QStringLiteral("again.mp4")), &error));
    QVERIFY2(error.contains(QStringLiteral("正被其他程序占用")) && error.contains(QStringLiteral("clip.mp4")),
             qPrintable(error));
    lasting.join();

    const QString folder = dir.filePath(QStringLiteral("content_1"));
    tarn::test::write_file(folder + QStringLiteral("/a.jpg"), "a");
    const QString inner = folder + QStringLiteral("/a.jpg");
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(inner).utf16()),
                           GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    std::thread release([h] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        CloseHandle(h);
    });
    QVERIFY(fs::remove_tree(folder));
    release.join();
    QVERIFY(!QFileInfo::exists(folder));
#endif
}

QTEST_GUILESS_MAIN(FileLocksTest)
#include "test_file_locks.moc"
