#pragma once

// Seeded history folders shared by the benchmarks: built once by the seed tool into the build
// folder and reused by later runs (the tool refuses to seed over an existing database).

#include "core/fs_util.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cstdio>
#include <vector>

#ifndef TARN_BENCH_SEED_EXE
#error "TARN_BENCH_SEED_EXE must name the seed tool"
#endif

namespace bench {

// The history sizes a run measures, as multiples of a busy year: TARN_BENCH_SCALES ("1,10,100";
// run_all.sh sets it), else `fallback`. 100× is 2M tasks / 6M items, 200k accounts, 50k contents.
inline std::vector<int> scales(std::vector<int> fallback = {1, 10}) {
    const QString chosen = qEnvironmentVariable("TARN_BENCH_SCALES");
    if (chosen.trimmed().isEmpty())
        return fallback;
    std::vector<int> out;
    for (const QString& part : chosen.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int scale = part.trimmed().toInt(&ok);
        if (ok && scale >= 1)
            out.push_back(scale);
        else
            std::fprintf(stderr, "TARN_BENCH_SCALES: \"%s\" is not a scale, left out\n", qPrintable(part));
    }
    return out.empty() ? fallback : out;
}

// Base folder (TARN_BASE_DIR) holding the history at `scale` (1 = a busy year), or empty on
// failure. `tasks` > 0 sets the number of tasks apart from the scale (3 items each on average).
inline QString seeded_base(int scale, int interrupted = 0, int tasks = 0) {
    QString name = QStringLiteral("%1x").arg(scale);
    if (tasks)
        name += QStringLiteral("_%1tasks").arg(tasks);
    if (interrupted)
        name += QStringLiteral("_interrupted_%1").arg(interrupted);
    const QString base = QDir(QStringLiteral(TARN_BENCH_DATA_DIR)).filePath(name);
    if (QFile::exists(QDir(base).filePath(QStringLiteral("data/tarn.db"))) &&
        QFile::exists(QDir(base).filePath(QStringLiteral("seeded"))))
        return base;
    tarn::fs::remove_tree(base);
    QDir().mkpath(base);
    std::fprintf(stderr, "seeding %s …\n", qPrintable(base));
    QStringList args{base, QStringLiteral("--scale"), QString::number(scale)};
    if (tasks)
        args << QStringLiteral("--tasks") << QString::number(tasks);
    if (interrupted)
        args << QStringLiteral("--interrupted") << QString::number(interrupted);
    QProcess seed;
    seed.setProcessChannelMode(QProcess::ForwardedChannels);
    seed.start(QStringLiteral(TARN_BENCH_SEED_EXE), args);
    if (!seed.waitForFinished(900000) || seed.exitStatus() != QProcess::NormalExit || seed.exitCode() != 0)
        return {};
    QFile mark(QDir(base).filePath(QStringLiteral("seeded")));
    mark.open(QIODevice::WriteOnly);
    return base;
}

// A fresh copy of a seeded folder's database in `target` (for benchmarks that change it).
inline bool copy_seeded_db(const QString& seeded, const QString& target) {
    const QString from = QDir(seeded).filePath(QStringLiteral("data/tarn.db"));
    const QString to_dir = QDir(target).filePath(QStringLiteral("data"));
    QDir().mkpath(to_dir);
    const QString to = QDir(to_dir).filePath(QStringLiteral("tarn.db"));
    QFile::remove(to);
    return QFile::copy(from, to);
}

// Points the application (TARN_BASE_DIR) at a fresh copy of a seeded folder's database in `base`.
inline bool use_seeded_copy(const QString& seeded, const QString& base) {
    if (seeded.isEmpty() || !copy_seeded_db(seeded, base))
        return false;
    qputenv("TARN_BASE_DIR", base.toUtf8());
    return true;
}

} // namespace bench
