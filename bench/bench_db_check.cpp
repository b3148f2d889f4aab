// The database's own safety nets over years of history: the start-up quick check (read on a
// connection of its own beside the start-up), the full integrity check a restore runs on a backup,
// and the online backup itself.
//   bench_db_check [BASE…]   (default: the 1× and 10× seeded folders; a BASE holds data/tarn.db)
#include "bench_data.h"
#include "bench_util.h"

#include "db/backup.h"
#include "db/integrity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList bases = app.arguments().mid(1);
    if (bases.isEmpty())
        bases << bench::seeded_base(1) << bench::seeded_base(10);
    for (const QString& base : std::as_const(bases)) {
        const QString db = QDir(base).filePath(QStringLiteral("data/tarn.db"));
        if (!QFileInfo(db).isFile()) {
            std::fprintf(stderr, "no database in %s\n", qPrintable(base));
            return 1;
        }
        std::printf("%s: %.0f MB\n", qPrintable(db), double(QFileInfo(db).size()) / (1 << 20));
        bool ok = true;
        const auto quick =
            bench::median_ms(5, [&] { ok = ok && tarn::db_integrity::quick_check_file(db).ok; });
        bench::print("  quick_check (start-up, worker thread)", quick, "bounded: off the GUI thread");
        QTemporaryDir out;
        QString copy;
        const auto backup = bench::median_ms(1, [&] {
            const auto r = tarn::db_backup::make_backup(db, out.filePath(QStringLiteral("copy.db")));
            ok = ok && r.ok;
            copy = r.path;
        });
        bench::print("  online backup (daily, worker thread)", backup);
        const auto full = bench::median_ms(1, [&] { ok = ok && tarn::db_backup::inspect(copy).ok; });
        bench::print("  integrity_check of the backup (restore)", full);
        if (!ok) {
            std::fprintf(stderr, "a check or the backup failed\n");
            return 1;
        }
    }
    return 0;
}
