/*
 * Runs Qt Test cases against the platform catalog, the publishing checks and the MP4 duration
 * reader, comparing exact messages and values. The helpers build MP4 boxes as bytes from the
 * inside out; a Layout then places them in a file that may be sparse, and write_layout puts it in
 * the test's temporary folder for the reader to open. Slots ending in _data fill a table, and Qt
 * Test calls the slot of the same name once per row, so columns and QFETCH names must stay in
 * step. The test of engine gaps works in its own temporary base and plants engine answers in a
 * cache file before asking the rules about them.
 */
#include "contents/content_manager.h"
#include "contents/covers.h"
#include "core/platform_catalog.h"
#include "engine/engine_capabilities.h"
#include "engine/publish_adapter.h"
#include "publish/platform_rules.h"
#include "support/mp4_bytes.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QTemporaryDir>
#include <QtTest>

using namespace tarn;
namespace pr = tarn::platform_rules;

namespace {

constexpr qint64 MiB = 1024 * 1024;

using test::be32;
using test::be64;
using test::box;

// Only the header of a box whose declared size covers `size` bytes; the body is left to the file.
QByteArray box_header(const char* type, quint32 size) {
    // The declared size counts these 8 header bytes too, so a box meant to reach from offset a to
    // offset b must be given b - a, not the length of its body.
    return be32(size) + QByteArray(type, 4);
}

// The timescale sits at body offset 12 and the duration at 16, and seconds are duration /
// timescale: 61500 at 1000 is 61.5 s. With the 80 bytes that follow, the body is 100 bytes long.
QByteArray mvhd_v0(quint32 timescale, quint32 duration) {
    QByteArray body(1 + 3 + 4 + 4, '\0'); // version, flags, creation, modification
    body += be32(timescale) + be32(duration) + QByteArray(80, '\0');
    return box("mvhd", body);
}

// Version-1 body cut to `body_len` bytes.
QByteArray mvhd_v1(quint32 timescale, quint64 duration, int body_len = 108) {
    // Version 1 widens creation, modification and duration to 64 bits, which moves the timescale
    // to body offset 20 and the duration to 24..31. A cut at 28 therefore keeps the upper half of
    // the duration, and a cut at 24 keeps none of it.
    QByteArray body(1, '\1');
    body += QByteArray(3 + 8 + 8, '\0') + be32(timescale) + be64(duration) + QByteArray(76, '\0');
    return box("mvhd", body.left(body_len));
}

QByteArray moov(const QByteArray& children) {
    return box("moov", children);
}

// 32 bytes in all: an 8-byte header, the major brand, a minor version and four compatible brands.
// Offsets in the layouts below are computed from its size, so it can change without breaking them.
const QByteArray FTYP = box("ftyp", QByteArray("isom") + be32(512) + QByteArray("isomiso2avc1mp41"));

// A full box: version, 24-bit flags, then the payload.
QByteArray full(const char* type, int version, quint32 flags, const QByteArray& payload) {
    // be32 gives four bytes and mid(1) drops the highest, leaving the 24-bit flags: 0x200 becomes
    // 00 02 00. Flags above 24 bits would be lost silently.
    return box(type, QByteArray(1, char(version)) + be32(flags).mid(1) + payload);
}

// The id is what links this track to its trex and tfhd boxes, and the mdhd timescale is the unit
// of their sample durations. The mdhd duration is 0 and there is no sample table, so the length
// has to come from elsewhere.
QByteArray trak(quint32 id, quint32 timescale) {
    return box("trak",
               full("tkhd", 0, 3, be32(0) + be32(0) + be32(id) + QByteArray(68, '\0')) +
                   box("mdia", full("mdhd", 0, 0,
                                    be32(0) + be32(0) + be32(timescale) + be32(0) + QByteArray(4, '\0'))));
}

// Holds the defaults for a track's fragments: sample description 1, then duration, size and flags.
// The duration counts only where neither the trun nor the tfhd gives one.
QByteArray trex(quint32 id, quint32 default_duration) {
    return full("trex", 0, 0, be32(id) + be32(1) + be32(default_duration) + be32(0) + be32(0));
}

// A movie fragment for one track: a trun of `count` samples, with the per-sample durations when
// given, else the tfhd default (when non-zero) or the trex default.
QByteArray moof(quint32 track, quint32 count, quint32 tfhd_default, const QList<quint32>& durations = {}) {
    // Flag 0x08 announces a default sample duration in the tfhd. Passing 0 leaves out both the
    // flag and the field, which makes the reader fall back to the trex.
    const QByteArray tfhd = tfhd_default ? full("tfhd", 0, 0x08, be32(track) + be32(tfhd_default))
                                         : full("tfhd", 0, 0, be32(track));
    QByteArray entries;
    for (quint32 d : durations)
        entries += be32(d) + be32(100); // duration, size
    // Flag 0x200 means one size per sample, 0x300 a duration and a size. The count is written as
    // passed, so with explicit durations it must equal the length of the list, or the box would
    // declare more or fewer entries than it holds.
    const QByteArray trun = durations.isEmpty()
                                ? full("trun", 0, 0x200, be32(count) + QByteArray(4 * count, '\1'))
                                : full("trun", 0, 0x300, be32(count) + entries);
    return box("moof", full("mfhd", 0, 0, be32(1)) + box("traf", tfhd + trun)) +
           box("mdat", QByteArray(64, 'm'));
}

// ftyp, a fragmented moov (mvhd covering half a second), then the fragments.
QByteArray fragmented(const QByteArray& mvex_extra, const QByteArray& fragments, quint32 trex_default = 0) {
    // The mvhd says 500 / 1000 = 0.5 s, so a reader that stopped there would be caught by the rows
    // that expect 2 s or more. Track 1 counts in 12800ths of a second and track 2 in 44100ths;
    // durations of the two can't be added up without converting them first.
    return FTYP +
           box("moov", mvhd_v0(1000, 500) + trak(1, 12800) + trak(2, 44100) +
                           box("mvex", mvex_extra + trex(1, trex_default) + trex(2, 1024))) +
           fragments;
}

// The layout ffmpeg writes with -movflags frag_keyframe: mvhd, mdhd and the track's own sample
// table (stts) cover the first fragment, whose data follows the moov; every later fragment is a
// moof (tfhd with base offset and defaults, tfdt, trun) + mdat pair. One sample of `delta` ticks
// at 16384 per second per fragment. With `empty_moov` the sample table is empty and every
// fragment is a moof (ffmpeg's empty_moov). `stts_entries` may claim more than the box holds.
QByteArray frag_keyframe(int fragments, quint32 delta, bool empty_moov = false, int stts_entries = -1) {
    constexpr quint32 timescale = 16384;
    // Serves as a sample count and as a multiplier: with 0 the stts is empty and the mdhd and mvhd
    // durations become 0, with 1 all three describe the first fragment.
    const int in_moov = empty_moov ? 0 : 1;
    // An stts entry is a sample count and a duration per sample, 8 bytes together. With
    // stts_entries = 2 the box claims two entries but still carries one, which a reader must
    // notice before running past the end of the box.
    const QByteArray stts = full("stts", 0, 0,
                                 be32(quint32(stts_entries >= 0 ? stts_entries : in_moov)) +
                                     (in_moov ? be32(1) + be32(delta) : QByteArray()));
    const QByteArray stbl = box("stbl", box("stsd", be32(0) + be32(0)) + stts);
    const QByteArray mdhd =
        full("mdhd", 0, 0, be32(0) + be32(0) + be32(timescale) + be32(in_moov * delta) + be32(0));
    const QByteArray trak1 =
        box("trak", full("tkhd", 0, 3, be32(0) + be32(0) + be32(1) + QByteArray(68, '\0')) +
                        box("mdia", mdhd + box("minf", stbl)));
    // The mvhd counts in 1000ths of a second, unlike the mdhd, hence the conversion: 8192 * 1000 /
    // 16384 = 500. The multiplication comes first because the integer division 8192 / 16384 would
    // give 0.
    QByteArray out = FTYP + box("moov", mvhd_v0(1000, in_moov * delta * 1000 / timescale) + trak1 +
                                            box("mvex", trex(1, 0)));
    if (in_moov)
        out += box("mdat", QByteArray(30, 'm'));
    // Starting at in_moov keeps the total at `fragments` samples in both layouts: with 2000,
    // either 1 in the moov and 1999 moofs, or 2000 moofs.
    for (int i = in_moov; i < fragments; ++i) {
        // Flags 0x39 announce a base data offset (0x01) and default duration (0x08), size (0x10)
        // and flags (0x20); the fields must follow in that order. The base offset is out.size()
        // because the moof is appended exactly there, so it has to be taken before `out` grows.
        const QByteArray tfhd = full(
            "tfhd", 0, 0x39, be32(1) + be64(quint64(out.size())) + be32(delta) + be32(30) + be32(0x01010000));
        // The decode time at which the fragment starts, in track ticks: fragment 3 with a delta of
        // 8192 starts at 24576, or 1.5 s. Version 1 makes the field 64 bits wide.
        const QByteArray tfdt = full("tfdt", 1, 0, be64(quint64(i) * delta));
        // Flags 0x05 announce a data offset and flags for the first sample. The offset 120 is
        // counted from the start of the moof: 112 bytes of moof plus the 8-byte mdat header.
        // Adding a field to any box of the moof means changing it. No duration is given here, so
        // the tfhd default applies.
        const QByteArray trun = full("trun", 0, 0x05, be32(1) + be32(120) + be32(0x02000000));
        out += box("moof", full("mfhd", 0, 0, be32(quint32(i + 1))) + box("traf", tfhd + tfdt + trun)) +
               box("mdat", QByteArray(30, 'm'));
    }
    return out;
}

// A file image: pieces of bytes at offsets in a (sparse) file of the given size.
struct Layout {
    // Length of the whole file, which may be far more than the pieces cover; bytes that no piece
    // covers read as zeros.
    qint64 size = 0;
    QList<QPair<qint64, QByteArray>> pieces;
};

// ftyp, then an mdat box filling the space up to `moov_at`, then the moov box; file ends after it.
Layout moov_at_end(qint64 moov_at, const QByteArray& moov_box) {
    // The mdat size is a 32-bit field, so this form suits files below 4 GiB; the 4.4 GB row spells
    // out its own 64-bit header. moov_at must leave room for the ftyp and the 8 bytes of the mdat
    // header.
    return {
        moov_at + moov_box.size(),
        {{0, FTYP}, {FTYP.size(), box_header("mdat", quint32(moov_at - FTYP.size()))}, {moov_at, moov_box}}};
}

// As above in a file of `size` bytes, with a free box after the moov box up to the end.
Layout moov_inside(qint64 size, qint64 moov_at, const QByteArray& moov_box) {
    Layout l = moov_at_end(moov_at, moov_box);
    // l.size is still the end of the moov at this point, which is both where the free box starts
    // and what its length is measured from. Setting the new size first would break both. At least
    // 8 bytes must remain for the header.
    l.pieces.append({l.size, box_header("free", quint32(size - l.size))});
    l.size = size;
    return l;
}

Layout plain(const QByteArray& bytes) {
    return {bytes.size(), {{0, bytes}}};
}

// Returns an empty path when the file can't be opened or resized, which read_duration checks
// before going on. The folder must already exist.
QString write_layout(const QString& path, const Layout& layout) {
    QFile f(path);
    // Resizing before writing gives the file its full length at once, so a layout of several
    // gigabytes needs only its pieces written. Where the file system supports sparse files, the
    // rest takes up no disk space.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(layout.size))
        return {};
    for (const auto& [offset, bytes] : layout.pieces) {
        f.seek(offset);
        f.write(bytes);
    }
    return path;
}

// Neither this row nor the one from video() has a "tags" key, so cases about topics build their
// Row by hand.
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

// Nothing is created at these paths. The rules count images by file extension, so names are enough
// for the tests.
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

// Lets a Layout travel through a QVariant, which QTest::addColumn and QFETCH need. The macro
// specialises a Qt template and so has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(Layout)

class PlatformRulesTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    // Every platform is fully described, and every list of platforms in the app is the catalog's.
    void catalog_is_the_only_platform_list() {
        namespace pc = platform_catalog;
        const auto& rules = pr::PLATFORM_RULES();
        QCOMPARE(rules.size(), pc::PLATFORMS().size());
        // Equal lengths come first because the loop below indexes both lists with the same i; it
        // also makes the order of SUPPORTED_PLATFORMS part of what is checked.
        QCOMPARE(publish_adapter::SUPPORTED_PLATFORMS.size(), pc::PLATFORMS().size());
        for (size_t i = 0; i < pc::PLATFORMS().size(); ++i) {
            const pc::Platform& p = pc::PLATFORMS()[i];
            // label() returns the key for a platform it doesn't know, as the weibo case below
            // shows, so a label equal to its key would look the same as a missing one.
            QVERIFY2(!p.key.isEmpty() && !p.label.isEmpty() && p.label != p.key, qPrintable(p.key));
            QVERIFY(p.video.title_max > 0 && p.video.body_max > 0 && p.video.duration_max_sec > 0);
            if (p.image_note)
                QVERIFY(p.image_note->title_max > 0 && p.image_note->images_min >= 1 &&
                        p.image_note->images_max >= p.image_note->images_min);
            QVERIFY(p.yellow_days > 0);
            // Zero is allowed and means that there is no advice on that point; 快手 has no advised
            // title length, for instance.
            QVERIFY(p.advice.title_max >= 0 && p.advice.topics_max >= 0);
            // A platform whose engine refuses too many topics must state the limit, since 0 would
            // read as no limit at all.
            QVERIFY(p.advice.topics_over != platform_catalog::TopicsOver::refused_by_engine ||
                    p.advice.topics_max > 0);
            QCOMPARE(publish_adapter::SUPPORTED_PLATFORMS[i].key, p.key);
            QCOMPARE(publish_adapter::SUPPORTED_PLATFORMS[i].label, p.label);
            const auto& rule = rules.at(p.key);
            QCOMPARE(rule.label, p.label);
            QCOMPARE(rule.image_note.has_value(), p.image_note.has_value());
            QCOMPARE(rule.video->duration_max_sec, p.video.duration_max_sec);
            QCOMPARE(pc::supports_image_notes(p.key), p.image_note.has_value());
        }
        QCOMPARE(pc::keys(), (QStringList{"douyin", "xiaohongshu", "kuaishou", "tencent"}));
        QVERIFY(!pc::find(QStringLiteral("weibo")));
        QVERIFY(!pc::supports_image_notes(QStringLiteral("weibo")));
        QCOMPARE(pc::label(QStringLiteral("weibo")), QStringLiteral("weibo"));
        QVERIFY(!pc::supports_image_notes(QStringLiteral("tencent")));
        QCOMPARE(rules.at(QStringLiteral("xiaohongshu")).image_note->images_max, 18);
    }

    // Blanks, tabs, ASCII and full-width commas, 、 and the ideographic space all separate tags,
    // and empty pieces between them are dropped. The tags are otherwise left alone: a # or ＃ in
    // front is neither added, removed nor converted.
    void tags_split_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("blanks") << "#穿搭 #日常" << QStringList{"#穿搭", "#日常"};
        QTest::newRow("ascii commas") << "a,b,,c" << QStringList{"a", "b", "c"};
        QTest::newRow("full-width commas and 、")
            << "穿搭，日常、 好物\t#ootd" << QStringList{"穿搭", "日常", "好物", "#ootd"};
        QTest::newRow("ideographic space") << QStringLiteral("一\u3000二") << QStringList{"一", "二"};
        QTest::newRow("only separators") << " ,，、 " << QStringList{};
        QTest::newRow("kept as typed") << "#Tag_1 ＃全角" << QStringList{"#Tag_1", "＃全角"};
    }

    void tags_split() {
        QFETCH(QString, typed);
        QFETCH(QStringList, expected);
        QCOMPARE(platform_catalog::split_tags(typed), expected);
    }

    // Titles and topics counted the platforms' way.
    void advice_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("tags");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<int>("warnings");
        QTest::addColumn<int>("refusals");
        // Lies outside the BMP and so takes two QChars. Twenty of them have a size() of 40, which
        // would be counted double by code that measures titles with size(). It also has to be
        // repeated as a string, since no single QChar can hold it.
        const QString emoji = QString::fromUcs4(U"\U0001F600");
        QTest::newRow("xhs 40 ascii is 20") << "xiaohongshu" << QString(40, u'a') << ""
                                            << "20/20" << 0 << 0;
        QTest::newRow("xhs 41 ascii") << "xiaohongshu" << QString(41, u'a') << ""
                                      << "20.5/20" << 1 << 0;
        // Four Chinese characters, four ASCII letters at a half each and two more Chinese
        // characters: 4 + 2 + 2 = 8.
        QTest::newRow("xhs mixed") << "xiaohongshu" << QStringLiteral("春日穿搭OOTD分享") << ""
                                   << "8/20" << 0 << 0;
        QTest::newRow("xhs 21 chinese") << "xiaohongshu" << QString(21, u'字') << ""
                                        << "21/20" << 1 << 0;
        QTest::newRow("xhs non-BMP counts one character") << "xiaohongshu" << emoji.repeated(20) << ""
                                                          << "20/20" << 0 << 0;
        // The tags mix four kinds of separator and still make ten topics, the most that 小红书 takes;
        // the next row adds an eleventh. The title "t" counts as half a character.
        QTest::newRow("xhs 10 topics") << "xiaohongshu"
                                       << "t"
                                       << "a b,c，d、e f g h i j"
                                       << "0.5/20" << 0 << 0;
        // An eleventh topic is a refusal here and not a warning, because the engine rejects the
        // upload. Too many topics on 抖音 or 快手 only warn.
        QTest::newRow("xhs 11 topics refused") << "xiaohongshu"
                                               << "t"
                                               << "a b,c，d、e f g h i j k"
                                               << "0.5/20" << 0 << 1;
        QTest::newRow("douyin 30") << "douyin" << QString(30, u'a') << "#1 #2 #3 #4 #5"
                                   << "30/30" << 0 << 0;
        // The title and the topics are judged separately, so 31 characters against 30 and 6 topics
        // against 5 give two warnings.
        QTest::newRow("douyin 31, 6 topics") << "douyin" << QString(31, u'a') << "#1 #2 #3 #4 #5 #6"
                                             << "31/30" << 2 << 0;
        QTest::newRow("douyin non-BMP") << "douyin" << emoji.repeated(31) << ""
                                        << "31/30" << 1 << 0;
        // The counter shows the title over its limit, yet nothing is warned about: without an
        // advised length, advise() leaves the title to the publishing check.
        QTest::newRow("kuaishou 3 topics") << "kuaishou" << QString(60, u'a') << "1 2 3"
                                           << "60/50" << 0 << 0;
        QTest::newRow("kuaishou 4 topics, no title advice") << "kuaishou" << QString(60, u'a') << "1 2 3 4"
                                                            << "60/50" << 1 << 0;
        QTest::newRow("unknown platform") << "weibo"
                                          << "t"
                                          << ""
                                          << "" << 0 << 0;
    }

    void advice() {
        QFETCH(QString, platform);
        QFETCH(QString, title);
        QFETCH(QString, tags);
        QFETCH(QString, counter);
        QFETCH(int, warnings);
        QFETCH(int, refusals);
        // An unknown platform has no catalog entry to count with, so its counter column goes
        // unchecked; advise() must still accept the key and return nothing.
        if (const auto* p = platform_catalog::find(platform))
            QCOMPARE(platform_catalog::title_count_text(*p, title), counter);
        const auto result = platform_catalog::advise(platform, title, tags);
        QCOMPARE(result.warnings.size(), warnings);
        QCOMPARE(result.refusals.size(), refusals);
    }

    // What the engine does unasked is told per platform, each platform once, in catalog order.
    void engine_behaviour_is_told() {
        namespace pc = platform_catalog;
        // Four different platforms yield two notes: 抖音 has none and weibo is unknown. The repeated
        // tencent counts once, and 小红书 comes before it because the catalog's order applies, not
        // the order of the argument.
        const QStringList notes = pc::engine_notes({"tencent", "douyin", "xiaohongshu", "weibo", "tencent"});
        QCOMPARE(notes.size(), 2);
        QVERIFY(notes[0].startsWith(QStringLiteral("小红书：")) &&
                notes[0].contains(QStringLiteral("「来源转载」")));
        QVERIFY(notes[1].startsWith(QStringLiteral("视频号：")) &&
                notes[1].contains(QStringLiteral("「含AI生成内容」")));
        QVERIFY(pc::engine_notes({"douyin"}).isEmpty());
        // value(0) gives an empty string when there are no notes, so the check fails in the normal
        // way instead of asserting on a bad index.
        QVERIFY(pc::engine_notes({"kuaishou"}).value(0).contains(QStringLiteral("前 3 个话题")));
        QCOMPARE(
            pc::advise(QStringLiteral("kuaishou"), QStringLiteral("t"), QStringLiteral("#1 #2，#3、#4 #5"))
                .warnings,
            QStringList{QStringLiteral("快手：发布引擎只填写前 3 个话题，其余 2 个将被忽略")});
    }

    // The expected lists hold full messages in the order in which the check reports them: title,
    // then body, then media. An empty list means that the content may be published.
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
        // 小红书 counts an ASCII character as half, its refusal as much as its counter.
        QTest::newRow("40 ASCII fit 小红书")
            << image_note(QString(40, QChar(u'a')), images(1)) << "xiaohongshu" << QStringList{};
        QTest::newRow("41 ASCII on 小红书")
            << image_note(QString(41, QChar(u'a')), images(1)) << "xiaohongshu"
            << QStringList{"标题超长：20.5 字，小红书上限 20 字"};
        // 999 Chinese characters and two ASCII ones make exactly 1000, which passes. The third
        // letter in the next row brings it to 1000.5, so the half must survive both the comparison
        // and the message.
        QTest::newRow("mixed body on 小红书")
            << image_note(QStringLiteral("t"), images(1), QString(999, QChar(u'字')) + QStringLiteral("ab"))
            << "xiaohongshu" << QStringList{};
        QTest::newRow("mixed body over on 小红书")
            << image_note(QStringLiteral("t"), images(1), QString(999, QChar(u'字')) + QStringLiteral("abc"))
            << "xiaohongshu" << QStringList{"正文超长：1000.5 字，小红书上限 1000 字"};
        QTest::newRow("30 ASCII on 抖音") << image_note(QString(30, QChar(u'a')), images(1)) << "douyin"
                                          << QStringList{"标题超长：30 字，抖音上限 20 字"};
        // All three problems are reported together; the check doesn't stop at the first one.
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
        // A leading dot, a trailing dot and a dot in a folder's name don't make an extension, and
        // a backslash separates folders as a slash does. None of the four counts as an image,
        // which leaves 0.
        QTest::newRow("names without an extension")
            << image_note(QStringLiteral("t"),
                          {"/m/.jpg", "/m/photo.jpg.", "/m/x.jpg/photo", "C:\\m.png\\photo"})
            << "douyin" << QStringList{"至少需要 1 张图片，当前 0 张"};
        // The title is far too long and there are no images, yet one message comes back: once the
        // platform can't take this type of content, the other limits are not looked at.
        QTest::newRow("image note on tencent") << image_note(QString(500, QChar(u'a')), {}) << "tencent"
                                               << QStringList{"视频号暂不支持图文笔记发布（引擎限制）"};
        QTest::newRow("unknown type") << Row{{"type", "audio"}, {"title", "t"}} << "douyin"
                                      << QStringList{"抖音暂不支持audio发布（引擎限制）"};
        QTest::newRow("unknown platform fails closed")
            << image_note(QStringLiteral("t"), images(1)) << "weibo"
            << QStringList{"未知平台「weibo」，无法检查发布规则"};
        // The image is ignored and .MOV counts in capitals as well, so the number reported is 2
        // and not 3 or 1.
        QTest::newRow("two videos and an image") << video({"/m/a.jpg", "/m/a.mp4", "/m/b.MOV"}) << "douyin"
                                                 << QStringList{"需要且仅需要 1 个视频文件，当前 2 个"};
        QTest::newRow("no video") << video({}) << "tencent"
                                  << QStringList{"需要且仅需要 1 个视频文件，当前 0 个"};
        QTest::newRow("11 topics for xiaohongshu")
            << Row{{"type", "image_note"},
                   {"title", "t"},
                   {"tags", "1 2 3 4 5 6 7 8 9 10 11"},
                   {"media_paths", images(1)}}
            << "xiaohongshu" << QStringList{"小红书最多 10 个话题，当前 11 个（发布引擎会拒绝）"};
        // Exceeding an advised number of topics is a matter for advise() alone. The same content
        // is refused on 小红书 in the row above because the engine there won't take it.
        QTest::newRow("11 topics pass douyin's check") << Row{{"type", "image_note"},
                                                              {"title", "t"},
                                                              {"tags", "1 2 3 4 5 6 7 8 9 10 11"},
                                                              {"media_paths", images(1)}}
                                                       << "douyin" << QStringList{};
        // A duration that can't be read counts as unknown, not as a problem, so a file the reader
        // doesn't understand can still be published.
        QTest::newRow("unreadable video passes")
            << video({"/no/such/clip.mp4"}) << "xiaohongshu" << QStringList{};
        // 抖音 image notes: what the engine refuses after the run has started.
        QTest::newRow("抖音 image note at the engine's limits")
            << image_note(emoji.repeated(20), images(35), QString(1000, QChar(u'b'))) << "douyin"
            << QStringList{};
        QTest::newRow("抖音 image note over the engine's limits")
            << image_note(QString(21, QChar(u'字')), images(36), emoji.repeated(1001)) << "douyin"
            << QStringList{"标题超长：21 字，抖音上限 20 字", "正文超长：1001 字，抖音上限 1000 字",
                           "图片最多 35 张，当前 36 张"};
        // The 20-character limit of 抖音 belongs to image notes. A video title of 100 is over the
        // advised 30, which advise() warns about, but it is not refused here.
        QTest::newRow("抖音 video keeps its long title")
            << video({"/no/such/clip.mp4"}, QString(100, QChar(u'a'))) << "douyin" << QStringList{};
        // Texts the engine could not receive are refused before anything is queued.
        QTest::newRow("NUL in the title")
            << image_note(QStringLiteral("ab") + QChar(0) + QStringLiteral("--account evil"), images(1))
            << "xiaohongshu" << QStringList{"标题含控制字符 U+0000，发布引擎无法接收，请删除后再发布"};
        // Only a body that is exactly -- is at issue here; the next row shows that a title, body
        // or tag merely starting with a dash goes through.
        QTest::newRow("body of --") << image_note(QStringLiteral("t"), images(1), QStringLiteral("--"))
                                    << "kuaishou"
                                    << QStringList{"正文为“--”，发布引擎无法接收这个值，请修改后再发布"};
        QTest::newRow("leading dashes pass") << Row{{"type", "video"},
                                                    {"title", "-新品上市"},
                                                    {"body", "-正文以短横开头"},
                                                    {"tags", "-x,日常"},
                                                    {"media_paths", QStringList{"/no/such/clip.mp4"}}}
                                             << "douyin" << QStringList{};
    }

    void check_platform() {
        QFETCH(Row, content);
        QFETCH(QString, platform);
        QFETCH(QStringList, expected);
        QCOMPARE(pr::check_content_for_platform(content, platform), expected);
    }

    // The counter, the advice and the refusal agree on every platform: a title the counter shows
    // over the limit is refused or warned about, one it shows within is neither.
    void counter_advice_and_refusal_agree() {
        const QString emoji = QString::fromUcs4(U"\U0001F600");
        // The lengths lie on both sides of 20 under either way of counting. 19 Chinese characters
        // with "ab" make 20 on 小红书 but 21 where ASCII counts in full; with "abc" they make 20.5
        // and 22.
        const QStringList titles = {
            QString(20, QChar(u'字')),        QString(21, QChar(u'字')), QString(40, QChar(u'a')),
            QString(41, QChar(u'a')),         emoji.repeated(20),        QString(19, QChar(u'字')) + "ab",
            QString(19, QChar(u'字')) + "abc"};
        for (const auto& p : platform_catalog::PLATFORMS()) {
            if (!p.image_note)
                continue;
            for (const QString& title : titles) {
                const QString shown = platform_catalog::length_text(p, title);
                const bool over = platform_catalog::exceeds(p, title, p.image_note->title_max);
                const QStringList problems =
                    pr::check_content_for_platform(image_note(title, images(1)), p.key);
                // Rebuilds the whole refusal from the counter's own text, so a difference in
                // rounding between the two, such as 20 against 20.5, fails the test. The first
                // arg() fills %1 and %2 together, and the second takes the lowest marker left, %3.
                const bool refused = problems.contains(QStringLiteral("标题超长：%1 字，%2上限 %3 字")
                                                           .arg(shown, p.label)
                                                           .arg(p.image_note->title_max));
                QVERIFY2(over == refused, qPrintable(p.key + QLatin1Char(' ') + title));
                QVERIFY(platform_catalog::title_count_text(p, title).startsWith(shown + QLatin1Char('/')));
                if (p.advice.title_max > 0) {
                    // The tags are empty so that a warning can only be about the title.
                    const bool warned = !platform_catalog::advise(p.key, title, {}).warnings.isEmpty();
                    QCOMPARE(warned, platform_catalog::exceeds(p, title, p.advice.title_max));
                }
            }
        }
    }

    // What the engine's own help lacks: a refusal where the upload cannot go, a question where a
    // cover would be dropped; nothing while the engine's options are unknown.
    void engine_gaps_before_queuing() {
        namespace ec = tarn::engine_capabilities;
        namespace cm = tarn::content_manager;
        tarn::test::TempBase base;
        base.install_dev_engine();
        // The one-byte content is no readable MP4. The duration check therefore has nothing to
        // report for v.mp4, and the expected lists hold engine gaps alone.
        const auto file = [&base](const QString& rel) {
            const QString path = base.file(QStringLiteral("src/") + rel);
            tarn::test::write_file(path, "x");
            return path;
        };
        const qint64 video = cm::create_content(cm::TYPE_VIDEO, QStringLiteral("t"), QStringLiteral("b"),
                                                QStringLiteral("春天"), {file(QStringLiteral("v.mp4"))});
        tarn::covers::set_covers(video, {file(QStringLiteral("p.jpg")), file(QStringLiteral("l.jpg"))});
        // The tags are left empty on purpose: the note answer for 抖音 below lists no --tags either,
        // and that must not add a second refusal.
        const qint64 note = cm::create_content(cm::TYPE_IMAGE_NOTE, QStringLiteral("t"), QStringLiteral("b"),
                                               QString(), {file(QStringLiteral("1.jpg"))});
        const Row v = *cm::get_content(video);
        const Row n = *cm::get_content(note);
        const auto account = [](const char* platform) { return Row{{QStringLiteral("platform"), platform}}; };
        // 抖音 is listed twice to show that the question names it once per gap, however many
        // accounts use it.
        const Rows accounts{account("douyin"), account("kuaishou"), account("tencent"), account("douyin")};

        // Not asked yet: the catalog decides, nothing to say.
        QCOMPARE(platform_rules::engine_cover_question(v, accounts), QString());
        QVERIFY(platform_rules::engine_gaps(v, QStringLiteral("douyin")).refusals.isEmpty());

        const QStringList base_video{"--account", "--title", "--file", "--desc", "--tags"};
        const auto listed = [](const QStringList& flags) {
            return QJsonObject{{"state", "listed"}, {"flags", QJsonArray::fromStringList(flags)}};
        };
        // Keys are the platform and the upload command. An answer is either "listed" with the
        // options the command accepts, or "absent" when the engine doesn't have the command at
        // all; the two lead to different refusals.
        const QJsonObject answers{
            {"douyin/upload-video", listed(base_video)}, // no cover at all
            {"kuaishou/upload-video", listed(base_video + QStringList{"--thumbnail"})},
            {"tencent/upload-video",
             listed(base_video + QStringList{"--thumbnail-portrait"})},           // no landscape
            {"douyin/upload-note", listed({"--account", "--title", "--images"})}, // no --note
            {"kuaishou/upload-note", QJsonObject{{"state", "absent"}}},
        };
        // Plants the answers under the installed engine's current identity, in place of asking it.
        // Without the matching identity there would be nothing to tie them to this engine.
        tarn::test::write_file(
            ec::cache_path(),
            QJsonDocument(QJsonObject{{"identity", ec::engine_identity()}, {"answers", answers}}).toJson());

        // A platform without any cover option is named in both halves: 抖音 lacks both covers, 视频号
        // only the landscape one. 快手 lists --thumbnail as well as the base options and isn't
        // named.
        QCOMPARE(platform_rules::engine_cover_question(v, accounts),
                 QStringLiteral("发布引擎不支持为抖音设置封面；发布引擎不支持为抖音、视频号设置横版封面，"
                                "将使用平台推荐封面，仍要发布？"));
        QCOMPARE(platform_rules::engine_cover_question(v, {account("kuaishou")}), QString());
        QCOMPARE(platform_rules::engine_cover_question(v, {account("douyin")}),
                 QStringLiteral("发布引擎不支持为抖音设置封面；发布引擎不支持为抖音设置横版封面，"
                                "将使用平台推荐封面，仍要发布？"));
        // A cover the engine can't set is worth a question but does not block publishing, so the
        // same video has no problems here.
        QVERIFY(platform_rules::check_content_for_platform(v, QStringLiteral("douyin")).isEmpty());
        QCOMPARE(
            platform_rules::check_content_for_platform(n, QStringLiteral("douyin")),
            QStringList{QStringLiteral("发布引擎的抖音图文发布不接受 --note，无法发布（请更新发布引擎）")});
        QCOMPARE(platform_rules::check_content_for_platform(n, QStringLiteral("kuaishou")),
                 QStringList{QStringLiteral("发布引擎不提供快手图文发布（请更新发布引擎）")});
        // Topics need --tags: an engine without it refuses only content that has topics.
        Row untagged = v;
        // Changes a copy of the video's row in memory; the stored content and `v` keep their topic
        // for the comparison below.
        untagged.insert(QStringLiteral("tags"), QString());
        const QJsonObject no_tags{
            {"xiaohongshu/upload-video", listed({"--account", "--title", "--file", "--desc"})}};
        // Replaces the earlier answers altogether. The first set has already been used in this
        // process, so the checks below hold only if the changed file is read again.
        tarn::test::write_file(
            ec::cache_path(),
            QJsonDocument(QJsonObject{{"identity", ec::engine_identity()}, {"answers", no_tags}}).toJson());
        QCOMPARE(
            platform_rules::engine_gaps(v, QStringLiteral("xiaohongshu")).refusals,
            QStringList{QStringLiteral("发布引擎的小红书视频发布不接受 --tags，无法发布（请更新发布引擎）")});
        QVERIFY(platform_rules::engine_gaps(untagged, QStringLiteral("xiaohongshu")).refusals.isEmpty());
    }

    // Platforms are visited in the order in which the accounts first name them, so 小红书 precedes 抖音
    // here although the catalog has it the other way round. Repeated accounts add nothing, but
    // equal messages from different platforms are kept, which is why the missing image appears
    // twice. An account without a platform is reported as an unknown one with an empty name.
    void check_accounts_visits_each_platform_once_in_order() {
        const Row content = image_note(QString(21, QChar(u'字')), {});
        const Rows accounts = {
            account("xiaohongshu"), account("douyin"), account("xiaohongshu"), account("weibo"), Row{},
            account("tencent"),     account("douyin")};
        QCOMPARE(pr::check_content_for_accounts(content, accounts),
                 (QStringList{"标题超长：21 字，小红书上限 20 字", "至少需要 1 张图片，当前 0 张",
                              "标题超长：21 字，抖音上限 20 字", "至少需要 1 张图片，当前 0 张",
                              "未知平台「weibo」，无法检查发布规则", "未知平台「」，无法检查发布规则",
                              "视频号暂不支持图文笔记发布（引擎限制）"}));
        QCOMPARE(pr::check_content_for_accounts(content, {}), QStringList{});
    }

    // The paths may arrive as a string list, a variant list or the text of a JSON array, and empty
    // or null entries are dropped. Any other value gives an empty list, not an error.
    void media_list_data() {
        QTest::addColumn<Row>("content");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("string list") << Row{{"media_paths", QStringList{"a.jpg", "", "b.jpg"}}}
                                     << QStringList{"a.jpg", "b.jpg"};
        QTest::newRow("variant list") << Row{{"media_paths", QVariantList{"a.jpg", QVariant(), "b.jpg"}}}
                                      << QStringList{"a.jpg", "b.jpg"};
        // In the raw string the JSON text has doubled backslashes, which parsing turns into single
        // ones. The expected value is an ordinary literal and so means single backslashes too.
        QTest::newRow("json text") << Row{{"media_paths", R"(["C:\\媒体\\a.jpg", "", null, "b.jpg"])"}}
                                   << QStringList{"C:\\媒体\\a.jpg", "b.jpg"};
        QTest::newRow("not json") << Row{{"media_paths", "a.jpg, b.jpg"}} << QStringList{};
        QTest::newRow("json object") << Row{{"media_paths", R"({"a": "b.jpg"})"}} << QStringList{};
        QTest::newRow("json string") << Row{{"media_paths", R"("a.jpg")"}} << QStringList{};
        // Empty text counts as a value and yields no media, although "media" has an entry. Only a
        // null or absent "media_paths" falls back to "media", as the next two rows show.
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

        // The udta box in front makes the reader step over a child of the moov before it reaches
        // the mvhd; 61500 / 1000 gives the 61.5 s that the following rows expect.
        const QByteArray mv = moov(box("udta", QByteArray(12, 'x')) + mvhd_v0(1000, 61500));
        QTest::newRow("moov after mdat, 3 MiB") << moov_at_end(3 * MiB, mv) << 61.5;
        QTest::newRow("moov first") << Layout{3 * MiB,
                                              {{0, FTYP + mv},
                                               {FTYP.size() + mv.size(),
                                                box_header("mdat",
                                                           quint32(3 * MiB - FTYP.size() - mv.size()))}}}
                                    << 61.5;
        QTest::newRow("moov in last 4 MiB of 200 MiB") << moov_at_end(200 * MiB - mv.size(), mv) << 61.5;
        // Lies outside both the first and the last 4 MiB, so it is found only by following the box
        // sizes from the ftyp over the mdat.
        QTest::newRow("moov in the middle of 200 MiB") << moov_inside(200 * MiB, 100 * MiB - 16, mv) << 61.5;
        // A 4.3 MB moov (long sample tables) starting between the first and last 4 MiB.
        const QByteArray big_moov = moov(mvhd_v0(1000, 3000000) + box("trak", QByteArray(4300000, '\0')));
        // The moov starts at 3 MiB and ends past 7 MiB, so it doesn't fit in the first 4 MiB. Its
        // mvhd comes first, which gives the length without reading the long trak behind it.
        QTest::newRow("big moov across the middle") << moov_inside(20 * MiB, 3 * MiB, big_moov) << 3000.0;
        // A 32-bit size of 1 means that the real size follows the type as 64 bits. 4,400,000,000
        // exceeds the 32-bit maximum of 4,294,967,295, so only a reader that uses the long form
        // lands on the moov.
        QTest::newRow("64-bit mdat size, moov after 4.4 GB")
            << Layout{4400000000LL + FTYP.size() + mv.size(),
                      {{0, FTYP + be32(1) + "mdat" + be64(4400000000ULL)}, {4400000000LL + FTYP.size(), mv}}}
            << 61.5;
        // The 64 bytes include the 16-byte long header, leaving 48 of data. Reading the 1 as a
        // plain size would give a box smaller than its own header.
        QTest::newRow("first box size 1")
            << plain(be32(1) + "mdat" + be64(64) + QByteArray(48, 'm') + mv) << 61.5;
        // A size of 0 makes the box run to the end of the file, so the moov bytes behind it are
        // mdat content and must not be found.
        QTest::newRow("first box size 0 runs to the end") << plain(be32(0) + "mdat" + mv) << -1.0;
        QTest::newRow("moov cut short") << plain(FTYP + mv.left(mv.size() - 40)) << -1.0;

        // Fragmented: mvhd holds half a second, the real length is in mehd or the fragments.
        QByteArray ten_seconds;
        // On track 1, 25 samples of 512 ticks at 12800 make 1 s per round; on track 2, 43 samples
        // of 1024 at 44100 make about 0.998 s. Ten rounds give 10 s and about 9.98 s, and 10 is
        // the expected length.
        for (int i = 0; i < 10; ++i)
            ten_seconds += moof(1, 25, 512) + moof(2, 43, 0);
        // The mehd gives the full length in the mvhd's timescale, 1000000 / 1000 = 1000 s. It
        // takes precedence over the fragments, which here add up to only 10 s.
        QTest::newRow("fragmented with mehd")
            << plain(fragmented(full("mehd", 0, 0, be32(1000000)), ten_seconds)) << 1000.0;
        QTest::newRow("fragmented with 64-bit mehd")
            << plain(fragmented(full("mehd", 1, 0, be64(1000000)), ten_seconds)) << 1000.0;
        QTest::newRow("fragmented, tfhd defaults") << plain(fragmented({}, ten_seconds)) << 10.0;
        // 100 samples at the trex default of 256 make 25600 ticks, or 2 s at 12800.
        QTest::newRow("fragmented, trex default")
            << plain(fragmented({}, moof(1, 50, 0) + moof(1, 50, 0), 256)) << 2.0;
        // The first fragment adds 6400 + 6400 + 12800 = 25600 ticks and the second 6400; 32000 /
        // 12800 = 2.5 s.
        QTest::newRow("fragmented, per-sample durations")
            << plain(fragmented({}, moof(1, 3, 0, {6400, 6400, 12800}) + moof(1, 1, 0, {6400}))) << 2.5;
        // The cut falls inside the last mdat. The nine whole rounds before it are not reported as
        // the length, since a partial sum would understate the video.
        QTest::newRow("fragmented, last fragment cut")
            << plain(fragmented({}, ten_seconds).chopped(30)) << -1.0;
        // An mvex announces fragments, so the half second in the mvhd is not accepted as the
        // length when none follow. The row below with the first fragment only does give 0.5 s,
        // because its sample table accounts for it.
        QTest::newRow("fragmented without fragments") << plain(fragmented({}, {})) << -1.0;
        // 2,000 fragments of half a second, the first one inside the moov.
        QTest::newRow("ffmpeg frag_keyframe, 1000 s") << plain(frag_keyframe(2000, 8192)) << 1000.0;
        QTest::newRow("ffmpeg empty_moov, 1000 s") << plain(frag_keyframe(2000, 8192, true)) << 1000.0;
        QTest::newRow("first fragment only") << plain(frag_keyframe(1, 8192)) << 0.5;
        QTest::newRow("sample table longer than its box")
            << plain(frag_keyframe(2000, 8192, false, 2)) << -1.0;
        // The durations alone would add up to 1000 s, but 200,000 entries of 8 bytes are about 1.6
        // MB, more than the 1 MiB that read_duration allows. The reader has to give up instead of
        // reading on.
        QList<quint32> many(200000, 64);
        QTest::newRow("fragments beyond the read budget")
            << plain(fragmented({}, moof(1, quint32(many.size()), 0, many))) << -1.0;
        QTest::newRow("box beyond the end") << plain(box_header("mdat", 4096) + mv) << -1.0;
        QTest::newRow("31 bytes") << plain(QByteArray(31, '\0')) << -1.0;
        QTest::newRow("no moov") << plain(FTYP + box("free", QByteArray(40, '\0'))) << -1.0;
        // The first mvhd found is final even if it is useless: the second moov would give 2 s but
        // is not consulted. In the two rows with a missing or unreachable mvhd, by contrast, the
        // search goes on to the next moov, where 1500 / 600 = 2.5 s.
        QTest::newRow("timescale 0 decides")
            << plain(FTYP + moov(mvhd_v0(0, 61500)) + moov(mvhd_v0(1000, 2000))) << -1.0;
        QTest::newRow("duration 0") << plain(FTYP + moov(mvhd_v0(1000, 0))) << -1.0;
        QTest::newRow("moov without mvhd, then another")
            << plain(FTYP + moov(box("trak")) + moov(mvhd_v0(600, 1500))) << 2.5;
        QTest::newRow("broken child walk, then another moov")
            << plain(FTYP + moov(box_header("trak", 4096)) + moov(mvhd_v0(600, 1500))) << 2.5;
        // One byte short of the 20 that version 0 needs to hold the timescale and the duration.
        QTest::newRow("mvhd body of 19 bytes")
            << plain(FTYP + moov(box("mvhd", QByteArray(19, '\0')))) << -1.0;
        QTest::newRow("version 1") << plain(FTYP + moov(mvhd_v1(90000, 90000ULL * 7200))) << 7200.0;
        // 2^33 + 1 doesn't fit in 32 bits, so keeping only the lower half would give 1. A double
        // holds the number exactly.
        QTest::newRow("version 1, 64-bit duration")
            << plain(FTYP + moov(mvhd_v1(1, (1ULL << 33) + 1))) << double((1ULL << 33) + 1);
        // 28 bytes: timescale complete, duration from the 4 bytes present.
        QTest::newRow("version 1 cut at 28")
            << plain(FTYP + moov(mvhd_v1(1000, 0x0000000100000000ULL, 28) + box("free", QByteArray(8, '\0'))))
            << 1.0 / 1000;
        // The timescale is complete but not one byte of the duration is left, so there is nothing
        // to divide. Four more bytes, as in the row above, are enough for a result.
        QTest::newRow("version 1 cut at 24") << plain(FTYP + moov(mvhd_v1(1000, 5000, 24))) << -1.0;
    }

    void read_duration() {
        QFETCH(Layout, layout);
        QFETCH(double, expected);
        const QString path = write_layout(_dir.filePath(QStringLiteral("probe.mp4")), layout);
        QVERIFY(!path.isEmpty());
        // The counter runs on over all rows, so only the difference belongs to this call. The
        // limit of 1 MiB holds for the 200 MiB and 4.4 GB files too and catches a reader that
        // loads whole boxes or samples.
        const qint64 before = pr::bytes_read_total();
        const std::optional<double> got = pr::_read_video_duration_sec(path);
        QVERIFY(pr::bytes_read_total() - before < MiB);
        if (expected < 0) {
            QVERIFY2(!got, qPrintable(QString::number(got.value_or(0))));
        } else {
            QVERIFY(got);
            QCOMPARE(*got, expected);
        }
        // Keeps the large files from staying behind between rows. A row that fails returns before
        // this, which does no harm to the next one, as write_layout truncates the file.
        QFile::remove(path);
    }

    // The folder carries the name of a video to show that the extension isn't enough.
    // _check_video_duration turns the unreadable length into an empty list, so neither case stops
    // publishing at this point.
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
        // The head is filled to exactly SAMPLE_SIZE bytes: 16 of ftyp, 8 of mdat header and the
        // rest zeros. The mdat starts at 16 and declares 20 MiB - 32, so it ends 16 bytes before
        // the end of the file, where the free box in the tail begins. The walk thus crosses the
        // unsampled middle by arithmetic alone.
        s.head = box("ftyp", QByteArray(8, '\0')) + box_header("mdat", quint32(20 * MiB - 32)) +
                 QByteArray(pr::SAMPLE_SIZE - 24, '\0');
        s.tail = QByteArray(pr::SAMPLE_SIZE - 16, '\0') + box("free", QByteArray(8, '\0'));
        const auto boxes = pr::_iter_boxes(s, 0, s.size);
        QCOMPARE(boxes.size(), size_t(3));
        QCOMPARE(boxes[1].type, QByteArray("mdat"));
        QCOMPARE(boxes[2].position, 20 * MiB - 16);
        // A header that falls into the gap ends the walk.
        QVERIFY(pr::_iter_boxes(s, 8 * MiB, s.size).empty());
        // Eight bytes starting four before the end of the head would run into the gap. The read
        // has to fail as a whole, not return the four bytes it has.
        QVERIFY(!s.read(pr::SAMPLE_SIZE - 4, 8));
    }

    // The durations carry the u suffix because a column declared as quint32 takes values of
    // exactly that type; a plain int would make Qt Test stop on the mismatch.
    void duration_check_data() {
        QTest::addColumn<quint32>("timescale");
        QTest::addColumn<quint32>("duration");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("at the limit") << 1000u << 900000u << "xiaohongshu" << QStringList{};
        // 900.4 s is compared unrounded with the limit of 900 and fails, although the message
        // drops the fraction and shows 15 分 0 秒.
        QTest::newRow("0.4 s over") << 1000u << 900400u << "xiaohongshu"
                                    << QStringList{"视频时长 15 分 0 秒，超过小红书上限 15 分钟"};
        // 37258 / 10 = 3725.8 s, which is 62 minutes and 5.8 s. The seconds are cut to 5, not
        // rounded to 6.
        QTest::newRow("62 min 5.8 s")
            << 10u << 37258u << "douyin" << QStringList{"视频时长 62 分 5 秒，超过抖音上限 60 分钟"};
        // Below one second the file is taken for damaged, and the message names it without its
        // folder. Exactly one second, in the next row, is accepted.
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
        // Goes through the full platform check and not just the duration step, so the capital .MP4
        // must also be recognised as a video. The folder is made beforehand because opening a file
        // doesn't create it.
        const QString path = write_layout(_dir.filePath(QStringLiteral("sub/clip.MP4")),
                                          moov_at_end(64 * 1024, moov(mvhd_v0(timescale, duration))));
        QCOMPARE(pr::check_content_for_platform(video({path}), platform), expected);
    }
};

// Runs with a core application only, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(PlatformRulesTest)
#include "test_platform_rules.moc"
