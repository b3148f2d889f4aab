#include "publish/platform_rules.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using namespace tarn;
namespace pr = tarn::platform_rules;

namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray be32(quint32 v) {
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray be64(quint64 v) {
    QByteArray b(8, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray box(const char* type, const QByteArray& payload = {}) {
    return be32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

// Only the header of a box whose declared size covers `size` bytes; the body is left to the file.
QByteArray box_header(const char* type, quint32 size) {
    return be32(size) + QByteArray(type, 4);
}

QByteArray mvhd_v0(quint32 timescale, quint32 duration) {
    QByteArray body(1 + 3 + 4 + 4, '\0'); // version, flags, creation, modification
    body += be32(timescale) + be32(duration) + QByteArray(80, '\0');
    return box("mvhd", body);
}

// Version-1 body cut to `body_len` bytes.
QByteArray mvhd_v1(quint32 timescale, quint64 duration, int body_len = 108) {
    QByteArray body(1, '\1');
    body += QByteArray(3 + 8 + 8, '\0') + be32(timescale) + be64(duration) + QByteArray(76, '\0');
    return box("mvhd", body.left(body_len));
}

QByteArray moov(const QByteArray& children) {
    return box("moov", children);
}

const QByteArray FTYP = box("ftyp", QByteArray("isom") + be32(512) + QByteArray("isomiso2avc1mp41"));

// A file image: pieces of bytes at offsets in a (sparse) file of the given size.
struct Layout {
    qint64 size = 0;
    QList<QPair<qint64, QByteArray>> pieces;
};

// ftyp, then an mdat box filling the space up to `moov_at`, then the moov box; file ends after it.
Layout moov_at_end(qint64 moov_at, const QByteArray& moov_box) {
    return {
        moov_at + moov_box.size(),
        {{0, FTYP}, {FTYP.size(), box_header("mdat", quint32(moov_at - FTYP.size()))}, {moov_at, moov_box}}};
}

// As above in a file of `size` bytes, with a free box after the moov box up to the end.
Layout moov_inside(qint64 size, qint64 moov_at, const QByteArray& moov_box) {
    Layout l = moov_at_end(moov_at, moov_box);
    l.pieces.append({l.size, box_header("free", quint32(size - l.size))});
    l.size = size;
    return l;
}

Layout plain(const QByteArray& bytes) {
    return {bytes.size(), {{0, bytes}}};
}

QString write_layout(const QString& path, const Layout& layout) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(layout.size))
        return {};
    for (const auto& [offset, bytes] : layout.pieces) {
        f.seek(offset);
        f.write(bytes);
    }
    return path;
}

Row image_note(const QString& title, const QStringList& media, const QString& body = {}) {
    return {{QStringLiteral("type"), QStringLiteral("image_note")},
            {QStringLiteral("title"), title},
            {QStringLiteral("body"), body},
            {QStringLiteral("media_paths"), media}};
}

Row video(const QStringList& media, const QString& title = QStringLiteral("t")) {
    return {{QStringLiteral("type"), QStringLiteral("video")},
            {QStringLiteral("title"), title},
            {QStringLiteral("media_paths"), media}};
}

QStringList images(int n, const QString& ext = QStringLiteral(".jpg")) {
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QStringLiteral("/media/content_1/%1%2").arg(i).arg(ext);
    return out;
}

Row account(const QString& platform) {
    return {{QStringLiteral("platform"), platform}};
}

} // namespace

Q_DECLARE_METATYPE(Layout)

class PlatformRulesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    void rule_table() {
        const auto& rules = pr::PLATFORM_RULES();
        QCOMPARE(rules.size(), size_t(4));
        const auto& dy = rules.at(QStringLiteral("douyin"));
        QCOMPARE(dy.label, QStringLiteral("抖音"));
        QCOMPARE(dy.image_note->images_max, 35);
        QCOMPARE(dy.video->duration_max_sec, 3600);
        const auto& xhs = rules.at(QStringLiteral("xiaohongshu"));
        QCOMPARE(xhs.image_note->title_max, 20);
        QCOMPARE(xhs.image_note->body_max, 1000);
        QCOMPARE(xhs.image_note->images_max, 18);
        QCOMPARE(xhs.video->duration_max_sec, 900);
        const auto& ks = rules.at(QStringLiteral("kuaishou"));
        QCOMPARE(ks.label, QStringLiteral("快手"));
        QCOMPARE(ks.image_note->title_max, 50);
        QCOMPARE(ks.image_note->images_max, 20);
        const auto& tc = rules.at(QStringLiteral("tencent"));
        QVERIFY(!tc.image_note);
        QCOMPARE(tc.video->title_max, 100);
        QCOMPARE(tc.video->body_max, 1000);
    }

    void check_platform_data() {
        QTest::addColumn<Row>("content");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QStringList>("expected");

        const QString emoji = QString::fromUcs4(U"\U0001F600");
        QTest::newRow("passes") << image_note(QString(20, QChar(u'字')), images(1)) << "xiaohongshu"
                                << QStringList{};
        QTest::newRow("title 21") << image_note(QString(21, QChar(u'字')), images(1)) << "xiaohongshu"
                                  << QStringList{"标题超长：21 字，小红书上限 20 字"};
        QTest::newRow("20 astral chars pass")
            << image_note(emoji.repeated(20), images(1)) << "xiaohongshu" << QStringList{};
        QTest::newRow("21 astral chars") << image_note(emoji.repeated(21), images(1)) << "xiaohongshu"
                                         << QStringList{"标题超长：21 字，小红书上限 20 字"};
        QTest::newRow("title, body and images")
            << image_note(QString(51, QChar(u'a')), {}, QString(5001, QChar(u'b'))) << "kuaishou"
            << QStringList{"标题超长：51 字，快手上限 50 字", "正文超长：5001 字，快手上限 5000 字",
                           "至少需要 1 张图片，当前 0 张"};
        QTest::newRow("videos are not images") << image_note(QStringLiteral("t"), {"/m/a.mp4", "/m/b.mp4"})
                                               << "douyin" << QStringList{"至少需要 1 张图片，当前 0 张"};
        QTest::newRow("19 images") << image_note(QStringLiteral("t"), images(19)) << "xiaohongshu"
                                   << QStringList{"图片最多 18 张，当前 19 张"};
        QTest::newRow("18 mixed-case images")
            << image_note(QStringLiteral("t"), images(9, ".Jpg") + images(9, ".PNG")) << "xiaohongshu"
            << QStringList{};
        QTest::newRow("names without an extension")
            << image_note(QStringLiteral("t"),
                          {"/m/.jpg", "/m/photo.jpg.", "/m/x.jpg/photo", "C:\\m.png\\photo"})
            << "douyin" << QStringList{"至少需要 1 张图片，当前 0 张"};
        QTest::newRow("image note on tencent") << image_note(QString(500, QChar(u'a')), {}) << "tencent"
                                               << QStringList{"视频号暂不支持图文笔记发布（引擎限制）"};
        QTest::newRow("unknown type") << Row{{"type", "audio"}, {"title", "t"}} << "douyin"
                                      << QStringList{"抖音暂不支持audio发布（引擎限制）"};
        QTest::newRow("unknown platform")
            << image_note(QString(5000, QChar(u'a')), {}) << "weibo" << QStringList{};
        QTest::newRow("two videos and an image") << video({"/m/a.jpg", "/m/a.mp4", "/m/b.MOV"}) << "douyin"
                                                 << QStringList{"需要且仅需要 1 个视频文件，当前 2 个"};
        QTest::newRow("no video") << video({}) << "tencent"
                                  << QStringList{"需要且仅需要 1 个视频文件，当前 0 个"};
        QTest::newRow("unreadable video passes")
            << video({"/no/such/clip.mp4"}) << "xiaohongshu" << QStringList{};
    }

    void check_platform() {
        QFETCH(Row, content);
        QFETCH(QString, platform);
        QFETCH(QStringList, expected);
        QCOMPARE(pr::check_content_for_platform(content, platform), expected);
    }

    void check_accounts_visits_each_platform_once_in_order() {
        const Row content = image_note(QString(21, QChar(u'a')), {});
        const Rows accounts = {
            account("xiaohongshu"), account("douyin"), account("xiaohongshu"), account("weibo"), Row{},
            account("tencent"),     account("douyin")};
        QCOMPARE(pr::check_content_for_accounts(content, accounts),
                 (QStringList{"标题超长：21 字，小红书上限 20 字", "至少需要 1 张图片，当前 0 张",
                              "至少需要 1 张图片，当前 0 张", "视频号暂不支持图文笔记发布（引擎限制）"}));
        QCOMPARE(pr::check_content_for_accounts(content, {}), QStringList{});
    }

    void media_list_data() {
        QTest::addColumn<Row>("content");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("string list") << Row{{"media_paths", QStringList{"a.jpg", "", "b.jpg"}}}
                                     << QStringList{"a.jpg", "b.jpg"};
        QTest::newRow("variant list") << Row{{"media_paths", QVariantList{"a.jpg", QVariant(), "b.jpg"}}}
                                      << QStringList{"a.jpg", "b.jpg"};
        QTest::newRow("json text") << Row{{"media_paths", R"(["C:\\媒体\\a.jpg", "", null, "b.jpg"])"}}
                                   << QStringList{"C:\\媒体\\a.jpg", "b.jpg"};
        QTest::newRow("not json") << Row{{"media_paths", "a.jpg, b.jpg"}} << QStringList{};
        QTest::newRow("json object") << Row{{"media_paths", R"({"a": "b.jpg"})"}} << QStringList{};
        QTest::newRow("json string") << Row{{"media_paths", R"("a.jpg")"}} << QStringList{};
        QTest::newRow("empty text") << Row{{"media_paths", ""}, {"media", QStringList{"x.jpg"}}}
                                    << QStringList{};
        QTest::newRow("null falls back to media")
            << Row{{"media_paths", QVariant()}, {"media", R"(["x.jpg"])"}} << QStringList{"x.jpg"};
        QTest::newRow("absent falls back to media")
            << Row{{"media", QStringList{"x.jpg"}}} << QStringList{"x.jpg"};
        QTest::newRow("absent") << Row{} << QStringList{};
        QTest::newRow("number") << Row{{"media_paths", 5}} << QStringList{};
    }

    void media_list() {
        QFETCH(Row, content);
        QFETCH(QStringList, expected);
        QCOMPARE(pr::_media_list(content), expected);
    }

    void read_duration_data() {
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<double>("expected"); // -1: unreadable

        const QByteArray mv = moov(box("udta", QByteArray(12, 'x')) + mvhd_v0(1000, 61500));
        QTest::newRow("moov after mdat, 3 MiB") << moov_at_end(3 * MiB, mv) << 61.5;
        QTest::newRow("moov first") << Layout{3 * MiB,
                                              {{0, FTYP + mv},
                                               {FTYP.size() + mv.size(),
                                                box_header("mdat",
                                                           quint32(3 * MiB - FTYP.size() - mv.size()))}}}
                                    << 61.5;
        QTest::newRow("moov in last 4 MiB of 200 MiB") << moov_at_end(200 * MiB - mv.size(), mv) << 61.5;
        QTest::newRow("moov starts in the unread gap") << moov_inside(200 * MiB, 196 * MiB - 16, mv) << -1.0;
        QTest::newRow("first box size 1") << plain(be32(1) + "mdat" + be64(64) + mv) << -1.0;
        QTest::newRow("first box size 0") << plain(be32(0) + "mdat" + mv) << -1.0;
        QTest::newRow("box beyond the end") << plain(box_header("mdat", 4096) + mv) << -1.0;
        QTest::newRow("31 bytes") << plain(QByteArray(31, '\0')) << -1.0;
        QTest::newRow("no moov") << plain(FTYP + box("free", QByteArray(40, '\0'))) << -1.0;
        QTest::newRow("timescale 0 decides")
            << plain(FTYP + moov(mvhd_v0(0, 61500)) + moov(mvhd_v0(1000, 2000))) << -1.0;
        QTest::newRow("duration 0") << plain(FTYP + moov(mvhd_v0(1000, 0))) << -1.0;
        QTest::newRow("moov without mvhd, then another")
            << plain(FTYP + moov(box("trak")) + moov(mvhd_v0(600, 1500))) << 2.5;
        QTest::newRow("broken child walk, then another moov")
            << plain(FTYP + moov(box_header("trak", 4096)) + moov(mvhd_v0(600, 1500))) << 2.5;
        QTest::newRow("mvhd body of 19 bytes")
            << plain(FTYP + moov(box("mvhd", QByteArray(19, '\0')))) << -1.0;
        QTest::newRow("version 1") << plain(FTYP + moov(mvhd_v1(90000, 90000ULL * 7200))) << 7200.0;
        QTest::newRow("version 1, 64-bit duration")
            << plain(FTYP + moov(mvhd_v1(1, (1ULL << 33) + 1))) << double((1ULL << 33) + 1);
        // 28 bytes: timescale complete, duration from the 4 bytes present.
        QTest::newRow("version 1 cut at 28")
            << plain(FTYP + moov(mvhd_v1(1000, 0x0000000100000000ULL, 28) + box("free", QByteArray(8, '\0'))))
            << 1.0 / 1000;
        QTest::newRow("version 1 cut at 24") << plain(FTYP + moov(mvhd_v1(1000, 5000, 24))) << -1.0;
    }

    void read_duration() {
        QFETCH(Layout, layout);
        QFETCH(double, expected);
        const QString path = write_layout(_dir.filePath(QStringLiteral("probe.mp4")), layout);
        QVERIFY(!path.isEmpty());
        const qint64 before = pr::bytes_read_total();
        const std::optional<double> got = pr::_read_video_duration_sec(path);
        QVERIFY(pr::bytes_read_total() - before <= 2 * pr::SAMPLE_SIZE);
        if (expected < 0) {
            QVERIFY2(!got, qPrintable(QString::number(got.value_or(0))));
        } else {
            QVERIFY(got);
            QCOMPARE(*got, expected);
        }
        QFile::remove(path);
    }

    void missing_file_and_folder_are_unreadable() {
        QVERIFY(!pr::_read_video_duration_sec(_dir.filePath(QStringLiteral("missing.mp4"))));
        QDir(_dir.path()).mkpath(QStringLiteral("folder.mp4"));
        QVERIFY(!pr::_read_video_duration_sec(_dir.filePath(QStringLiteral("folder.mp4"))));
        QCOMPARE(pr::_check_video_duration(_dir.filePath(QStringLiteral("folder.mp4")), 900,
                                           QStringLiteral("小红书")),
                 QStringList{});
    }

    void iter_boxes_stops_at_gap() {
        pr::FileSamples s;
        s.size = 20 * MiB;
        s.head = box("ftyp", QByteArray(8, '\0')) + box_header("mdat", quint32(20 * MiB - 32)) +
                 QByteArray(pr::SAMPLE_SIZE - 24, '\0');
        s.tail = QByteArray(pr::SAMPLE_SIZE - 16, '\0') + box("free", QByteArray(8, '\0'));
        const auto boxes = pr::_iter_boxes(s, 0, s.size);
        QCOMPARE(boxes.size(), size_t(3));
        QCOMPARE(boxes[1].type, QByteArray("mdat"));
        QCOMPARE(boxes[2].position, 20 * MiB - 16);
        // A header that falls into the gap ends the walk.
        QVERIFY(pr::_iter_boxes(s, 8 * MiB, s.size).empty());
        QVERIFY(!s.read(pr::SAMPLE_SIZE - 4, 8));
    }

    void duration_check_data() {
        QTest::addColumn<quint32>("timescale");
        QTest::addColumn<quint32>("duration");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("at the limit") << 1000u << 900000u << "xiaohongshu" << QStringList{};
        QTest::newRow("0.4 s over") << 1000u << 900400u << "xiaohongshu"
                                    << QStringList{"视频时长 15 分 0 秒，超过小红书上限 15 分钟"};
        QTest::newRow("62 min 5.8 s")
            << 10u << 37258u << "douyin" << QStringList{"视频时长 62 分 5 秒，超过抖音上限 60 分钟"};
        QTest::newRow("half a second")
            << 1000u << 500u << "tencent" << QStringList{"视频时长异常（不足 1 秒），疑似损坏文件：clip.MP4"};
        QTest::newRow("one second") << 1000u << 1000u << "tencent" << QStringList{};
    }

    void duration_check() {
        QFETCH(quint32, timescale);
        QFETCH(quint32, duration);
        QFETCH(QString, platform);
        QFETCH(QStringList, expected);
        QDir(_dir.path()).mkpath(QStringLiteral("sub"));
        const QString path = write_layout(_dir.filePath(QStringLiteral("sub/clip.MP4")),
                                          moov_at_end(64 * 1024, moov(mvhd_v0(timescale, duration))));
        QCOMPARE(pr::check_content_for_platform(video({path}), platform), expected);
    }
};

QTEST_GUILESS_MAIN(PlatformRulesTest)
#include "test_platform_rules.moc"
