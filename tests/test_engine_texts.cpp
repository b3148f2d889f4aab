// Every outcome text the engine is known to print, through the one table: whole and streamed in
// pieces of every small size, so that a line, a UTF-8 sequence or a colour sequence cut between
// two reads decides the same.

#include "engine/engine_output.h"
#include "engine/engine_texts.h"
#include "engine/publish_adapter.h"
#include "support/test_env.h"

#include <QtTest>

using namespace tarn;
namespace pa = tarn::publish_adapter;
using pa::EngineCause;
using RunKind = engine_texts::RunKind;

// Registers the enum with Qt's meta-type system, so that it can travel as a column of the data
// table through addColumn and QFETCH. It stands outside the namespaces because the macro
// specialises a Qt template at global scope.
Q_DECLARE_METATYPE(tarn::engine_texts::RunKind)

namespace {

// The one reason expected for each wording of a lost login. The file paths and platform names in
// the error lines differ, so the reason cannot be a copy of what was printed.
const QString EXPIRED = QStringLiteral("登录凭据失效或不存在，请重新登录该账号后再发布");
// Holds the words "upload submitted", the marker that turns exit code 0 into a confirmed publish.
// Rows that test something else append it to get a success.
const QByteArray SUBMITTED = "Douyin video upload submitted: /media/clip.mp4\n";

// Builds a line with colour codes around the time and the level but not around the message. Once
// the colours are cut, a warning reads "2026-05-01 09:30:00 | WARNING | message", which is the
// form in which the level can be recognised.
QByteArray log_line(const char* level, const QByteArray& message) {
    return QByteArray("\x1b[32m2026-05-01 09:30:00\x1b[0m | \x1b[33m") + level + "\x1b[0m | " + message +
           "\n";
}

// Gives the reference result: both outputs are decoded in one go, so no character or colour code
// is split. outcomes() holds this against the table first and then against the streamed result.
pa::EngineResult parse(RunKind kind, int code, const QByteArray& out, const QByteArray& err) {
    const QString o = pa::decode_output(out), e = pa::decode_output(err);
    switch (kind) {
    case RunKind::login:
        return pa::parse_login_result(code, o, e);
    case RunKind::check:
        return pa::parse_check_result(code, o, e);
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enum.
    case RunKind::publish:
        break;
    }
    return pa::parse_publish_result(code, o, e);
}

} // namespace

// Qt Test runs the private slots as tests and pairs outcomes_data() with outcomes() by name: the
// first fills a table, the second runs once for each row of it.
class EngineTextsTest : public QObject {
    Q_OBJECT
private slots:
    void outcomes_data();
    void outcomes();
    void cause_keys_are_stable();
};

void EngineTextsTest::outcomes_data() {
    // The order and types of these columns are a contract with the rows below: a value streamed in
    // another order or type stops the test at run time. QFETCH finds the columns by these names.
    QTest::addColumn<RunKind>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("cause");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("skipped");
    const auto P = RunKind::publish;
    // The variable ok is left without a value on purpose: a plain success carries no reason, and a
    // reason appears on success only when steps were skipped.
    const QString ok, failed = QStringLiteral("failed"), unknown = QStringLiteral("unknown");
    const QString success = QStringLiteral("success");

    // Each wording of an expired or missing login, after the log's own remark.
    const QByteArray remark = log_line("WARNING", "⚠️ cookie 已失效，得重新登录一下");
    // The second row changes the capitals of the English wording, so the match has to ignore case.
    // The Chinese rows tell an expired cookie file from a missing one, yet both lead to the same
    // cause.
    const QList<std::pair<const char*, QByteArray>> expiry = {
        {"English pre-check",
         "Douyin cookie is missing or expired: /e/cookies/douyin_a.json. Run `sau douyin "
         "login --account a` first.\n"},
        {"English, other capitals", "Kuaishou Cookie Is Missing Or EXPIRED: x\n"},
        {"cookie file expired", "cookie文件已失效，请先完成抖音登录: /e/cookies/douyin_a.json\n"},
        {"cookie file missing", "cookie文件不存在，请先完成快手登录: /e/cookies/kuaishou_a.json\n"},
        {"tencent redirected to login", "视频号 cookie 已失效（被跳转到登录页），请重新扫码登录后再发布\n"},
    };
    // The remark goes to stdout and the deciding line to stderr, with exit code 1. The result must
    // come from the second, as the row after this loop shows with the same remark and another
    // error.
    for (const auto& [name, err] : expiry)
        QTest::newRow(name) << P << 1 << remark << err << failed << int(EngineCause::credentials_expired)
                            << EXPIRED << QStringList();
    // The log's remark alone decides nothing: the error line is another one.
    QTest::newRow("expiry remark in the log, other error")
        << P << 1 << remark << QByteArray("上传失败：网络错误\n") << failed << int(EngineCause::failed)
        << QStringLiteral("上传失败：网络错误") << QStringList();

    // Refusals inside a run by a rule of the platform: the engine's line is the reason.
    for (const char* rule :
         {"标题不能超过20字符，当前: 23字符", "正文不能超过1000字符，当前: 1200字符",
          "图文模式下最多只支持上传 35 张图片", "错误：小红书标签最多 10 个，当前提供了 12 个: ['a', 'b']"})
        QTest::newRow(rule) << P << 1 << QByteArray() << QByteArray(rule) + "\n"
                            << failed << int(EngineCause::platform_rule) << QString::fromUtf8(rule)
                            << QStringList();

    // argparse: exit 2 with its usage text is a refusal of the arguments, nothing started.
    const QByteArray usage =
        "usage: sau douyin upload-video [-h] --account ACCOUNT --file FILE --title TITLE\n"
        "sau douyin upload-video: error: argument --title: expected one argument\n";
    // Of the two usage lines only the one with "error:" reaches the reason, behind a fixed Chinese
    // prefix.
    QTest::newRow("usage refusal")
        << P << 2 << QByteArray() << usage << failed << int(EngineCause::arguments_refused)
        << QStringLiteral(
               "发布引擎拒绝了本次参数：sau douyin upload-video: error: argument --title: expected "
               "one argument")
        << QStringList();
    // Exit code 2 without usage text proves no refusal, so the state is unknown and not failed.
    // With the next row this shows that code and text are both required.
    QTest::newRow("bare exit 2") << P << 2 << QByteArray() << QByteArray("something else\n") << unknown
                                 << int(EngineCause::unknown_exit)
                                 << QStringLiteral("发布结果未知（返回码 2）") << QStringList();
    QTest::newRow("usage text with another exit code")
        << P << 3 << QByteArray() << usage << unknown << int(EngineCause::unknown_exit)
        << QStringLiteral("发布结果未知（返回码 3）") << QStringList();

    // Optional steps that failed open, one row per wording the engine uses.
    const QList<std::pair<QByteArray, QString>> skips = {
        {"封面弹窗打不开，跳过自定义封面继续发布（交给推荐封面兜底）", QStringLiteral("封面")},
        {"合集下拉框未找到「日常」，跳过归集，保持未选状态", QStringLiteral("合集")},
        {"选择合集失败，跳过归集继续发布: timeout", QStringLiteral("合集")},
        {"封面设置失败，跳过该步骤继续发布（用视频首帧）：err", QStringLiteral("封面")},
        {"话题『春日』未出现候选，跳过该标签继续发布: none", QStringLiteral("话题「春日」")},
        {"音乐「晴天」搜索结果为空，小人跳过", QStringLiteral("配乐")},
        {"自主声明设置失败，跳过该步骤继续发布：err", QStringLiteral("自主声明")},
        {"视频标注未找到，跳过", QStringLiteral("视频标注")},
        {"短标题输入框未找到，跳过", QStringLiteral("短标题")},
    };
    // A skipped step does not spoil the publish: the marker follows the warning, so the state is
    // success and the step is named both in the reason and in the list. The topic row goes in as
    // 『春日』 and must come out as 「春日」, so the brackets are made uniform.
    for (const auto& [message, step] : skips)
        QTest::newRow(message.constData())
            << P << 0 << log_line("WARNING", message) + SUBMITTED << QByteArray() << success
            << int(EngineCause::published) << QStringLiteral("已发布；未设置：%1").arg(step)
            << QStringList{step};
    // The cover is skipped in the first and the third line and the collection in between. The
    // expected list is cover, then collection: duplicates fall away and the order of first
    // appearance stays. The first line is INFO, so a skip is not tied to WARNING.
    QByteArray several = log_line("INFO", "封面弹窗打不开，跳过自定义封面继续发布") +
                         log_line("WARNING", "合集下拉框未找到「x」，跳过归集") +
                         log_line("WARNING", "封面设置失败，跳过该步骤继续发布") + SUBMITTED;
    QTest::newRow("several skips, each step once")
        << P << 0 << several << QByteArray() << success << int(EngineCause::published)
        << QStringLiteral("已发布；未设置：封面、合集")
        << QStringList{QStringLiteral("封面"), QStringLiteral("合集")};
    // The message contains the skip word 跳过, but at level ERROR. The run counts as a plain success
    // with an empty list, so the level has to be looked at as well as the word.
    QTest::newRow("an error line that mentions skipping is no skip")
        << P << 0 << log_line("ERROR", "无法跳过验证") + SUBMITTED << QByteArray() << success
        << int(EngineCause::published) << ok << QStringList();
    // Exit code 0 alone is no proof of a publish. The skipped list is expected empty too, although
    // the line would count as a skip in a confirmed run.
    QTest::newRow("skips without the marker stay unconfirmed")
        << P << 0 << log_line("WARNING", "封面弹窗打不开，跳过") << QByteArray() << unknown
        << int(EngineCause::no_marker) << QStringLiteral("引擎未返回完成标记，无法确认发布结果")
        << QStringList();
    // The marker counts on stdout only; the same words on stderr leave the result unconfirmed.
    QTest::newRow("marker on stderr only")
        << P << 0 << QByteArray("x\n") << QByteArray("upload submitted\n") << unknown
        << int(EngineCause::no_marker) << QStringLiteral("引擎未返回完成标记，无法确认发布结果")
        << QStringList();
    // A marker behind the line cap still counts; a colour code inside the needle is cut first.
    QTest::newRow("marker at the end of a very long line")
        << P << 0 << QByteArray(engine_output::StreamSummary::MAX_LINE + 50, 'x') + " upload submitted"
        << QByteArray() << success << int(EngineCause::published) << ok << QStringList();
    // The colour code sits between the two characters of the skip word, so the search works only
    // on text from which the codes were already removed. The line has no time in front, so the
    // level must be found without one.
    QTest::newRow("colour codes inside the skip word")
        << P << 0 << QByteArray("| WARNING | 封面打不开，跳\x1b[1;33m过\x1b[0m\n") + SUBMITTED << QByteArray()
        << success << int(EngineCause::published) << QStringLiteral("已发布；未设置：封面")
        << QStringList{QStringLiteral("封面")};
    // The carriage return before the line feed must not disturb the match, and the marker has to
    // be found after "note" as well as after "video".
    QTest::newRow("plain success, CR LF")
        << P << 0 << QByteArray("a\r\nTencent note upload submitted: 3 images\r\n") << QByteArray() << success
        << int(EngineCause::published) << ok << QStringList();

    // Each kind of run has its own closing words; for a login these are "login flow completed",
    // not the publish marker.
    QTest::newRow("login done") << RunKind::login << 0
                                << QByteArray("Douyin login flow completed: /e/cookies/douyin_a.json\n")
                                << QByteArray() << success << int(EngineCause::login_done) << ok
                                << QStringList();
    QTest::newRow("check valid") << RunKind::check << 0 << QByteArray("valid\n") << QByteArray() << success
                                 << int(EngineCause::check_valid) << ok << QStringList();
    // For an account check, exit code 1 with "invalid" is a definite answer. In the next row the
    // same word comes with exit code 0; the two contradict each other, so the state is unknown.
    QTest::newRow("check invalid") << RunKind::check << 1 << QByteArray("invalid\n") << QByteArray() << failed
                                   << int(EngineCause::check_invalid)
                                   << QStringLiteral("登录凭据失效或不存在，需重新登录") << QStringList();
    QTest::newRow("check exit 0 saying invalid")
        << RunKind::check << 0 << QByteArray("invalid\n") << QByteArray() << unknown
        << int(EngineCause::no_marker) << QStringLiteral("无法确认账号状态（返回码 0）") << QStringList();
}

void EngineTextsTest::outcomes() {
    QFETCH(RunKind, kind);
    QFETCH(int, code);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(QString, state);
    QFETCH(int, cause);
    QFETCH(QString, reason);
    QFETCH(QStringList, skipped);
    // The whole text is compared with the table first, field by field, so a wrong rule shows up
    // here and a fault of the streaming only in the loop below.
    const pa::EngineResult whole = parse(kind, code, out, err);
    QCOMPARE(whole.state, state);
    QCOMPARE(int(whole.cause), cause);
    QCOMPARE(whole.reason, reason);
    QCOMPARE(whole.skipped, skipped);
    test::TempBase base;
    // Pieces of every size up to 7 bytes: each line break, UTF-8 sequence and colour sequence is
    // cut somewhere.
    for (int step = 1; step <= 7; ++step) {
        // A new capture with its own folder for each step size, so nothing held back from one
        // round can reach the next. The kind is given here because classify() later receives only
        // the exit code.
        engine_output::Capture capture(base.file(QStringLiteral("item_%1").arg(step)), kind);
        // The last piece may be shorter: mid() stops at the end of the data. Ten bytes with step 4
        // arrive as 4, 4 and 2.
        for (qsizetype i = 0; i < out.size(); i += step)
            capture.append_stdout(out.mid(i, step));
        for (qsizetype i = 0; i < err.size(); i += step)
            capture.append_stderr(err.mid(i, step));
        const pa::EngineResult streamed = capture.classify(code);
        // Equality with the whole result is enough, since that one already matched the table. The
        // message names the step, which tells where the cut fell.
        QVERIFY2(streamed == whole, qPrintable(QStringLiteral("step %1: %2 / %3 cause %4")
                                                   .arg(step)
                                                   .arg(streamed.to_string(), pa::cause_key(streamed.cause),
                                                        streamed.skipped.join(QLatin1Char(',')))));
    }
}

void EngineTextsTest::cause_keys_are_stable() {
    // The ledger stores these keys: they may never change.
    const QList<std::pair<EngineCause, const char*>> keys = {
        {EngineCause::published, "published"},
        {EngineCause::login_done, "login_done"},
        {EngineCause::check_valid, "check_valid"},
        {EngineCause::check_invalid, "check_invalid"},
        {EngineCause::credentials_expired, "credentials_expired"},
        {EngineCause::arguments_refused, "arguments_refused"},
        {EngineCause::platform_rule, "platform_rule"},
        {EngineCause::failed, "failed"},
        {EngineCause::sms_wait, "sms_wait"},
        {EngineCause::timed_out, "timed_out"},
        {EngineCause::crashed, "crashed"},
        {EngineCause::start_failed, "start_failed"},
        {EngineCause::no_marker, "no_marker"},
        {EngineCause::unknown_exit, "unknown_exit"},
        {EngineCause::cancelled, "cancelled"},
        {EngineCause::interrupted, "interrupted"},
        {EngineCause::refused, "refused"},
    };
    // Both directions are checked for each pair, so two causes sharing one key would fail on the
    // way back.
    for (const auto& [cause, key] : keys) {
        QCOMPARE(pa::cause_key(cause), QString::fromLatin1(key));
        QCOMPARE(pa::cause_from_key(QString::fromLatin1(key)), std::optional<EngineCause>(cause));
    }
    // An unknown key gives no value instead of some default cause, so a caller can tell it from a
    // stored one.
    QCOMPARE(pa::cause_from_key(QStringLiteral("nonsense")), std::nullopt);
}

// Runs with a QCoreApplication, so no display is needed. The moc include below is required because
// a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(EngineTextsTest)
#include "test_engine_texts.moc"
