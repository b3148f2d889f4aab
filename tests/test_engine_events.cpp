// What single lines of the engine's log announce (SMS wait, code read, QR saved and renewed),
// the mask that keeps the echoed SMS code out of every copy, and an engine run that hands the
// code over and reports its QR images, against the simulator, through the pipe and through files.

#include "engine/engine_events.h"
#include "engine/engine_output.h"
#include "engine/engine_run.h"
#include "engine/publish_adapter.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

using namespace tarn;
using engine::EngineRun;
using engine::RunKind;
namespace ev = tarn::engine_events;
namespace pa = tarn::publish_adapter;

namespace {

constexpr int WAIT_MS = 20000;
const QString CODE = QStringLiteral("482915");

QString read_text(const QString& path) {
    return QString::fromUtf8(test::read_file(path));
}

struct World {
    World() { engine_root = base.install_dev_engine(); }

    void scenario(const QString& name) const {
        test::write_file(QDir(engine_root).filePath(QStringLiteral("sim_scenarios.json")),
                         QJsonDocument(QJsonObject{{QStringLiteral("*/*/*"), name}}).toJson());
    }

    std::unique_ptr<EngineRun> publish(const QString& account, EngineRun::Output output) const {
        const QString video = base.file(QStringLiteral("clip.mp4"));
        test::write_file(video, "not a movie");
        const auto built = pa::build_publish_command(QStringLiteral("douyin"), QStringLiteral("video"),
                                                     account, {video}, QStringLiteral("标题"), {}, {});
        auto run =
            std::make_unique<EngineRun>(RunKind::publish, QStringLiteral("douyin"), account, *built.value);
        run->set_evidence_folder(base.data(QStringLiteral("evidence/item_%1").arg(account)));
        run->set_output(output);
        run->set_timeout_ms(WAIT_MS);
        return run;
    }

    QStringList codes_received() const {
        return read_text(QDir(engine_root).filePath(QStringLiteral("sim_sms_received.txt")))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    test::TempBase base;
    QString engine_root;
};

QString output_name(EngineRun::Output output) {
    return output == EngineRun::Output::pipe ? QStringLiteral("pipe") : QStringLiteral("file");
}

} // namespace

class EngineEventsTest : public QObject {
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void mask_holds_across_every_cut_data();
    void mask_holds_across_every_cut();
    void event_lines_are_handed_on_whole();
    void paths_inside_the_data_folder();
    void sms_code_reaches_the_engine_and_no_copy_data();
    void sms_code_reaches_the_engine_and_no_copy();
    void sms_file_outside_the_data_folder_is_refused();
    void qr_images_saved_and_renewed();
};

void EngineEventsTest::lines_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("wait_file");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<bool>("done");
    QTest::addColumn<QString>("qr_saved");
    QTest::addColumn<QString>("qr_removed");
    const QString t = QStringLiteral("2026-05-01 09:30:00 | INFO     | ");
    QTest::newRow("sms wait")
        << t + QStringLiteral(
                   "📨 等待验证码输入；可在交互终端直接输入，或写入文件: /data/engine/verify_code.txt")
        << "/data/engine/verify_code.txt" << false << false << ""
        << "";
    QTest::newRow("sms wait, full-width colon, Windows path")
        << t + QStringLiteral("等待验证码输入；或写入文件：C:\\Tarn 数据\\engine\\verify_code.txt")
        << "C:\\Tarn 数据\\engine\\verify_code.txt" << false << false << ""
        << "";
    QTest::newRow("sms wait without a file")
        << t + QStringLiteral("等待验证码输入") << "" << false << false << ""
        << "";
    QTest::newRow("code echo") << t + QStringLiteral("✅ 已获取验证码，准备填入: 482915") << "" << true
                               << false << ""
                               << "";
    QTest::newRow("code done") << t + QStringLiteral("验证码处理完成，继续发布流程") << "" << false << true
                               << ""
                               << "";
    QTest::newRow("file cleaned says nothing")
        << t + QStringLiteral("验证码文件已清理") << "" << false << false << ""
        << "";
    QTest::newRow("qr saved")
        << t + QStringLiteral(
                   "二维码已经准备好啦，已保存到: /e/cookies/douyin_a1_login_qrcode_20260501_093000.png")
        << "" << false << false << "/e/cookies/douyin_a1_login_qrcode_20260501_093000.png"
        << "";
    QTest::newRow("qr saved, other wording, blanks and a drive letter")
        << t + QStringLiteral("请扫码登录，二维码保存在: C:\\My "
                              "Data\\cookies\\kuaishou_k_login_qrcode_20260501_093000.png")
        << "" << false << false << "C:\\My Data\\cookies\\kuaishou_k_login_qrcode_20260501_093000.png"
        << "";
    QTest::newRow("qr saved, full-width colon, simulator prefix")
        << QStringLiteral(
               "[SAU 模拟器·未连接任何平台] 模拟二维码已生成：/e/cookies/tencent_t_login_qrcode_77.png")
        << "" << false << false << "/e/cookies/tencent_t_login_qrcode_77.png"
        << "";
    QTest::newRow("qr removed")
        << t + QStringLiteral("临时二维码文件已清理: /e/cookies/douyin_a1_login_qrcode_20260501_093000.png")
        << "" << false << false << ""
        << "/e/cookies/douyin_a1_login_qrcode_20260501_093000.png";
    QTest::newRow("other png") << t + QStringLiteral("截图已保存到: /e/debug_douyin_a1.png") << "" << false
                               << false << ""
                               << "";
    QTest::newRow("unrelated") << t + QStringLiteral("正在上传视频") << "" << false << false << ""
                               << "";
}

void EngineEventsTest::lines() {
    QFETCH(QString, line);
    QFETCH(QString, wait_file);
    QFETCH(bool, echo);
    QFETCH(bool, done);
    QFETCH(QString, qr_saved);
    QFETCH(QString, qr_removed);
    QCOMPARE(ev::sms_wait_file(line).value_or(QString()), wait_file);
    QCOMPARE(ev::is_sms_code_echo(line), echo);
    QCOMPARE(ev::is_sms_done(line), done);
    QCOMPARE(ev::qr_saved_path(line).value_or(QString()), qr_saved);
    QCOMPARE(ev::qr_removed_path(line).value_or(QString()), qr_removed);
}

void EngineEventsTest::mask_holds_across_every_cut_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray echo = QStringLiteral("已获取验证码，准备填入").toUtf8();
    QTest::newRow("coloured line") << QByteArray("\x1b[32m09:30\x1b[0m | INFO | \x1b[1m✅ " + echo +
                                                 ": 482915\x1b[0m\nnext\n")
                                   << QByteArray("\x1b[32m09:30\x1b[0m | INFO | \x1b[1m✅ " + echo +
                                                 ": ******\x1b[0m\nnext\n");
    QTest::newRow("CR LF, full-width colon")
        << QByteArray(echo + "：482915\r\nnext\r\n") << QByteArray(echo + "：******\r\nnext\r\n");
    QTest::newRow("two echoes, last without line end")
        << QByteArray("a\n" + echo + ": 000000\nb\n" + echo + ": 482915")
        << QByteArray("a\n" + echo + ": ******\nb\n" + echo + ": ******");
    QTest::newRow("masked already") << QByteArray(echo + ": ******\n") << QByteArray(echo + ": ******\n");
    QTest::newRow("the echo's first words alone")
        << QByteArray("已获取验证码482915\n") << QByteArray("已获取验证码482915\n");
    QTest::newRow("invalid UTF-8 around it")
        << QByteArray("\xff\xfe" + echo + ": 482915\xc3\n") << QByteArray("\xff\xfe" + echo + ": ******\n");
}

// The pipe hands the output over in pieces cut anywhere: every cut gives the whole text's mask.
void EngineEventsTest::mask_holds_across_every_cut() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(ev::mask_sms_code(input), expected);
    for (qsizetype cut = 0; cut <= input.size(); ++cut)
        for (qsizetype second = cut; second <= input.size(); second += 7) {
            ev::CodeMask mask;
            QByteArray out = mask.feed(input.left(cut));
            out += mask.feed(input.mid(cut, second - cut));
            out += mask.feed(input.mid(second));
            out += mask.finish();
            QVERIFY2(out == expected, qPrintable(QStringLiteral("cut at %1, %2").arg(cut).arg(second)));
        }
}

// The facts' own line splitter hands the event lines on: the same lines, cut alike, on the byte
// path (standard output), the decoded one (standard error) and in pieces of any size.
void EngineEventsTest::event_lines_are_handed_on_whole() {
    const QByteArray text =
        QStringLiteral("正在上传\n\x1b[1m二维码已经准备好啦，已保存到: /e/cookies/"
                       "douyin_a_login_qrcode_1.png\x1b[0m\r\nprogress 10%\rdone 验证码处理完成\n"
                       "等待验证码输入；或写入文件: /e/verify_code.txt")
            .toUtf8();
    for (const auto stream : {engine_texts::Stream::out, engine_texts::Stream::err}) {
        for (const int piece : {1, 7, int(text.size())}) {
            QStringList seen;
            engine_output::StreamSummary lines(engine_texts::RunKind::publish, stream);
            lines.set_event_sink([&seen](const QString& line) { seen << line; });
            for (qsizetype at = 0; at < text.size(); at += piece)
                lines.feed(text.mid(at, piece));
            QCOMPARE(seen.size(), 2); // the last line is not whole before the end
            lines.finish();
            QCOMPARE(seen,
                     (QStringList{QStringLiteral(
                                      "二维码已经准备好啦，已保存到: /e/cookies/douyin_a_login_qrcode_1.png"),
                                  QStringLiteral("done 验证码处理完成"),
                                  QStringLiteral("等待验证码输入；或写入文件: /e/verify_code.txt")}));
        }
    }
}

void EngineEventsTest::paths_inside_the_data_folder() {
    QTemporaryDir dir;
    const QString root = QDir(dir.path()).filePath(QStringLiteral("engine"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/cookies")));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("outside"))));
    QVERIFY(ev::lies_inside(root + QStringLiteral("/verify_code.txt"), root));
    QVERIFY(ev::lies_inside(root + QStringLiteral("/cookies/verify_code.txt"), root));
    QVERIFY(!ev::lies_inside(root + QStringLiteral("/../outside/verify_code.txt"), root));
    QVERIFY(!ev::lies_inside(dir.filePath(QStringLiteral("engine2/verify_code.txt")), root));
    QVERIFY(!ev::lies_inside(root + QStringLiteral("/missing/verify_code.txt"), root));
    QVERIFY(!ev::lies_inside(root, root));
#ifdef Q_OS_UNIX
    // A link inside that leads out counts where it leads.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("outside")), root + QStringLiteral("/link")));
    QVERIFY(!ev::lies_inside(root + QStringLiteral("/link/verify_code.txt"), root));
    test::write_file(dir.filePath(QStringLiteral("outside/target.txt")), "");
    QVERIFY(
        QFile::link(dir.filePath(QStringLiteral("outside/target.txt")), root + QStringLiteral("/code.txt")));
    QVERIFY(!ev::lies_inside(root + QStringLiteral("/code.txt"), root));
#endif
    QVERIFY(
        ev::is_login_qr_image(root + QStringLiteral("/cookies/douyin_a1_login_qrcode_20260501_093000.png"),
                              QStringLiteral("douyin"), QStringLiteral("a1")));
    QVERIFY(!ev::is_login_qr_image(root + QStringLiteral("/cookies/douyin_a1_x_login_qrcode_1.png"),
                                   QStringLiteral("douyin"), QStringLiteral("a1")));
    QVERIFY(!ev::is_login_qr_image(root + QStringLiteral("/cookies/douyin_a1.json"), QStringLiteral("douyin"),
                                   QStringLiteral("a1")));
}

void EngineEventsTest::sms_code_reaches_the_engine_and_no_copy_data() {
    QTest::addColumn<int>("output");
    QTest::newRow("pipe") << int(EngineRun::Output::pipe);
    QTest::newRow("file") << int(EngineRun::Output::file);
}

// A wrong code keeps the engine waiting; the right one, given again, lets it go on. The code
// reaches the engine and nothing the application keeps: run.log, the result, the log.
void EngineEventsTest::sms_code_reaches_the_engine_and_no_copy() {
    QFETCH(int, output);
    World w;
    w.scenario(QStringLiteral("smsqr_sms"));
    test::LogCapture log;
    auto run = w.publish(QStringLiteral("sms1"), EngineRun::Output(output));
    QSignalSpy requested(run.get(), &EngineRun::sms_code_requested);
    QSignalSpy taken(run.get(), &EngineRun::sms_code_taken);
    QSignalSpy done(run.get(), &EngineRun::sms_code_done);
    QSignalSpy finished(run.get(), &EngineRun::finished);
    QCOMPARE(run->provide_sms_code(CODE), QStringLiteral("引擎当前没有在等待验证码"));
    run->start();
    QVERIFY(requested.wait(WAIT_MS));
    const QString file = QDir(w.engine_root).filePath(QStringLiteral("verify_code.txt"));
    QCOMPARE(QFileInfo(requested.first().first().toString()).absoluteFilePath(),
             QFileInfo(file).absoluteFilePath());
    QVERIFY(run->sms_waiting());
    QCOMPARE(run->provide_sms_code(QStringLiteral("12 34")), QStringLiteral("验证码只能包含数字或字母"));
    QCOMPARE(run->provide_sms_code(QStringLiteral("  ")), QStringLiteral("请输入短信验证码"));
    QVERIFY(!QFileInfo::exists(file));

    QCOMPARE(run->provide_sms_code(QStringLiteral("000000")), QString()); // the simulator's wrong code
    QVERIFY(taken.wait(WAIT_MS));
    QVERIFY(run->sms_waiting());
    QCOMPARE(done.count(), 0);
    // The engine removes the file right after its echo; a code written before that would go with it.
    QTRY_VERIFY(!QFileInfo::exists(file));
    QCOMPARE(run->provide_sms_code(QLatin1Char(' ') + CODE + QLatin1Char('\n')), QString());
    QVERIFY(finished.count() > 0 || finished.wait(WAIT_MS));
    QCOMPARE(done.count(), 1);
    QCOMPARE(taken.count(), 2);
    QCOMPARE(requested.count(), 1);
    QCOMPARE(run->end(), EngineRun::End::exited);
    QVERIFY2(run->result().ok(), qUtf8Printable(run->result().to_string()));
    QCOMPARE(w.codes_received(), (QStringList{QStringLiteral("000000"), CODE}));
    QVERIFY(!run->sms_waiting());

    const QString text = test::run_log_text(run->evidence());
    QVERIFY2(text.contains(QStringLiteral("已获取验证码，准备填入: ******")), qUtf8Printable(text));
    QVERIFY2(!text.contains(CODE) && !text.contains(QStringLiteral("000000")), qUtf8Printable(text));
    QVERIFY(!run->result().to_string().contains(CODE));
    for (const QString& entry : log.texts())
        QVERIFY2(!entry.contains(CODE), qUtf8Printable(entry));
    QVERIFY(log.texts().join(QLatin1Char('\n')).contains(QStringLiteral("验证码已写入引擎指定的文件")));
}

// The engine's folder is the only place a code is written to, also when a link leads out of it.
void EngineEventsTest::sms_file_outside_the_data_folder_is_refused() {
    World w;
    w.scenario(QStringLiteral("smsqr_sms"));
    QTemporaryDir other;
    {
        auto run = w.publish(QStringLiteral("out1"), EngineRun::Output::pipe);
        QSignalSpy requested(run.get(), &EngineRun::sms_code_requested);
        QSignalSpy finished(run.get(), &EngineRun::finished);
        // The engine keeps its data (and looks for its scenarios) elsewhere.
        qputenv("TARN_SIM_DATA_ROOT", other.path().toUtf8());
        qputenv("TARN_SIM_SCENARIO", "smsqr_sms");
        run->start();
        qunsetenv("TARN_SIM_DATA_ROOT");
        qunsetenv("TARN_SIM_SCENARIO");
        QVERIFY(requested.wait(WAIT_MS));
        const QString refusal = run->provide_sms_code(CODE);
        QVERIFY2(refusal.startsWith(QStringLiteral("引擎指定的验证码文件不在引擎数据目录内")),
                 qUtf8Printable(refusal));
        QVERIFY(!QFileInfo::exists(QDir(other.path()).filePath(QStringLiteral("verify_code.txt"))));
        run->cancel();
        QVERIFY(finished.count() > 0 || finished.wait(WAIT_MS));
    }
#ifdef Q_OS_UNIX
    const QString target = QDir(other.path()).filePath(QStringLiteral("elsewhere.txt"));
    test::write_file(target, "");
    QVERIFY(QFile::link(target, QDir(w.engine_root).filePath(QStringLiteral("verify_code.txt"))));
    auto run = w.publish(QStringLiteral("out2"), EngineRun::Output::pipe);
    QSignalSpy requested(run.get(), &EngineRun::sms_code_requested);
    QSignalSpy finished(run.get(), &EngineRun::finished);
    run->start();
    QVERIFY(requested.wait(WAIT_MS));
    QVERIFY(run->provide_sms_code(CODE).startsWith(QStringLiteral("引擎指定的验证码文件不在引擎数据目录内")));
    QCOMPARE(test::read_file(target), QByteArray());
    run->cancel();
    QVERIFY(finished.count() > 0 || finished.wait(WAIT_MS));
#endif
}

void EngineEventsTest::qr_images_saved_and_renewed() {
    World w;
    w.scenario(QStringLiteral("smsqr_qr:0.2"));
    for (const auto output : {EngineRun::Output::pipe, EngineRun::Output::file}) {
        const QString account = QStringLiteral("qr") + output_name(output);
        EngineRun run(RunKind::login, QStringLiteral("douyin"), account,
                      *pa::build_login_command(QStringLiteral("douyin"), account));
        run.set_output(output);
        QStringList events;
        connect(&run, &EngineRun::qr_image_saved, &run, [&events](const QString& path) {
            events
                << QStringLiteral("saved %1 %2").arg(QFileInfo(path).fileName()).arg(QFileInfo::exists(path));
        });
        connect(&run, &EngineRun::qr_image_removed, &run, [&events](const QString& path) {
            events << QStringLiteral("removed %1 %2")
                          .arg(QFileInfo(path).fileName())
                          .arg(QFileInfo::exists(path));
        });
        QSignalSpy finished(&run, &EngineRun::finished);
        run.start();
        QVERIFY(finished.wait(WAIT_MS));
        QVERIFY2(run.result().ok(), qUtf8Printable(run.result().to_string()));
        const QStringList images = run.qr_images();
        QCOMPARE(images.size(), 2);
        const QString first = QFileInfo(images[0]).fileName(), second = QFileInfo(images[1]).fileName();
        QVERIFY(ev::is_login_qr_image(images[0], QStringLiteral("douyin"), account));
        QVERIFY(first != second);
        QVERIFY(QFileInfo(images[0]).absolutePath() ==
                QFileInfo(QDir(w.engine_root).filePath(QStringLiteral("cookies/x"))).absolutePath());
        // In file mode the events come with the next read of the output, after the file was written.
        QCOMPARE(events.size(), 3);
        QVERIFY2(events[0].startsWith(QStringLiteral("saved ") + first), qUtf8Printable(events.join('|')));
        QVERIFY2(events[1].startsWith(QStringLiteral("saved ") + second), qUtf8Printable(events.join('|')));
        QCOMPARE(events[2], QStringLiteral("removed %1 0").arg(first));
    }
}

QTEST_GUILESS_MAIN(EngineEventsTest)
#include "test_engine_events.moc"
