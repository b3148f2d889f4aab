// Replays every input of the fuzz corpus (seeds and the crashers kept as regression cases)
// through the fuzz target bodies; a broken property aborts with its mismatch.

#include "fuzz/fuzz_targets.h"

#include <QDirIterator>
#include <QtTest>

using namespace tarn;

class FuzzRegressionsTest : public QObject {
    Q_OBJECT
private slots:
    void corpus_replays_data();
    void corpus_replays();
    void harness_builds_samples_the_probe_reads();
};

void FuzzRegressionsTest::corpus_replays_data() {
    QTest::addColumn<QString>("target");
    for (const auto& [name, body] : fuzz::targets())
        QTest::newRow(name.c_str()) << QString::fromStdString(name);
}

void FuzzRegressionsTest::corpus_replays() {
    QFETCH(QString, target);
    const QString dir = QStringLiteral(TARN_TEST_SOURCE_DIR "/tests/fuzz/corpus/") + target;
    const auto& body = fuzz::targets().at(target.toStdString());
    int replayed = 0;
    for (QDirIterator it(dir, QDir::Files); it.hasNext();) {
        QFile f(it.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        body(f.readAll());
        ++replayed;
    }
    QVERIFY2(replayed > 0, qPrintable(QStringLiteral("no corpus in %1").arg(dir)));
}

// The mp4 seeds carry known durations; reading them proves the harness hands the reader real
// samples (a small file, and a large one whose moov lies in the tail sample).
void FuzzRegressionsTest::harness_builds_samples_the_probe_reads() {
    const QString dir = QStringLiteral(TARN_TEST_SOURCE_DIR "/tests/fuzz/corpus/mp4_duration/");
    for (const auto& [file, seconds] :
         {std::pair{"v0.mp4", 15.0}, std::pair{"large_moov_at_end.bin", 15.0}}) {
        QFile f(dir + QLatin1String(file));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const platform_rules::FileSamples s = fuzz::mp4_samples(f.readAll());
        QVERIFY2(platform_rules::_mp4_duration_from_bytes(s) == std::optional<double>(seconds), file);
    }
}

QTEST_GUILESS_MAIN(FuzzRegressionsTest)
#include "test_fuzz_regressions.moc"
