#include "contents/content_listing.h"

#include "contents/content_manager.h"
#include "db/database.h"

#include <QLoggingCategory>
#include <QStringList>
#include <QUuid>

#include <algorithm>

Q_LOGGING_CATEGORY(lcContentListing, "tarn.contents.content_listing")

namespace tarn::content_listing {

void for_each_listed(const std::function<void(Listed&&)>& take) {
    Database::instance().for_each_row(
        QStringLiteral("SELECT id, type, status, title, tags, created_at FROM contents ORDER BY id DESC"), {},
        [&take](const RowView& r) {
            take(Listed{r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)});
        });
}

int media_count(qint64 id) {
    int count = 0;
    Database::instance().for_each_row(
        QStringLiteral("SELECT media_paths FROM contents WHERE id = ?"), {id},
        [&count](const RowView& r) { count = content_manager::count_media_paths(r.utf8(0)); });
    return count;
}

QHash<qint64, int> media_counts() {
    QHash<qint64, int> counts;
    Database::instance().for_each_row(
        QStringLiteral("SELECT id, media_paths FROM contents"), {}, [&counts](const RowView& r) {
            counts.insert(r.integer(0), content_manager::count_media_paths(r.utf8(1)));
        });
    return counts;
}

// The same search as the store's listing (its LIKE, on title, body and tags), for ids only: the
// listed fields are already held, and the bodies and media that fill the table are not needed.
QSet<qint64> search_ids(const QString& search, const std::vector<qint64>& among) {
    QSet<qint64> ids;
    const QString pattern = QLatin1Char('%') + search + QLatin1Char('%');
    QString sql =
        QStringLiteral("SELECT id FROM contents WHERE (title LIKE ?1 OR body LIKE ?1 OR tags LIKE ?1)");
    if (!among.empty()) {
        QStringList list;
        for (const qint64 id : among)
            list << QString::number(id);
        sql += QStringLiteral(" AND id IN (%1)").arg(list.join(QLatin1Char(',')));
    }
    Database::instance().for_each_row(sql, {pattern}, [&](const RowView& r) { ids.insert(r.integer(0)); });
    return ids;
}

// The log of changed contents lives in the connection's temporary schema, filled by triggers, so
// that every writer (the contents page, the import, the publish center's editor, the store's own repairs)
// is seen without any of them having to tell. Each changed id keeps only its latest sequence
// number, so the log never grows beyond the number of contents touched in a session. Changes made
// through another connection are not logged; PRAGMA data_version tells of those.

QString token() {
    // The token names this connection's log: a reopened connection has none (or another one),
    // and sequence numbers from the old one mean nothing there.
    Database& db = Database::instance();
    const QVariant existing =
        db.scalar(QStringLiteral("SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND "
                                 "name LIKE 'tarn_contents_changes_%'"));
    if (existing.toInt() == 3) {
        const QVariant t = db.scalar(QStringLiteral("SELECT token FROM temp.tarn_contents_log_token"));
        if (!t.toString().isEmpty())
            return t.toString();
    }
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // No conflict clause inside the triggers: a writer's own clause (OR IGNORE, OR REPLACE) would
    // override it and could drop the entry. The new number is taken before the id's old entry is
    // touched, so that touching the newest entry again still moves it forward.
    // (Names inside a trigger cannot carry their schema; a temporary trigger finds temp tables.)
    const QString record = QStringLiteral(
        "UPDATE tarn_contents_changes SET seq = (SELECT max(seq) + 1 FROM tarn_contents_changes) "
        "WHERE id = %1.id; "
        "INSERT INTO tarn_contents_changes (id, seq) SELECT %1.id, "
        "(SELECT coalesce(max(seq), 0) + 1 FROM tarn_contents_changes) "
        "WHERE NOT EXISTS (SELECT 1 FROM tarn_contents_changes WHERE id = %1.id);");
    db.transaction(
        [&] {
            db.execute(QStringLiteral("DROP TABLE IF EXISTS temp.tarn_contents_log_token"));
            db.execute(QStringLiteral("CREATE TEMP TABLE tarn_contents_log_token (token TEXT NOT NULL)"));
            db.execute(QStringLiteral("INSERT INTO temp.tarn_contents_log_token VALUES (?)"), {fresh});
            db.execute(QStringLiteral("DROP TABLE IF EXISTS temp.tarn_contents_changes"));
            db.execute(QStringLiteral(
                "CREATE TEMP TABLE tarn_contents_changes (id INTEGER PRIMARY KEY, seq INTEGER NOT NULL)"));
            db.execute(
                QStringLiteral("CREATE INDEX temp.tarn_contents_changes_seq ON tarn_contents_changes (seq)"));
            for (const char* name : {"insert", "update", "delete"})
                db.execute(QStringLiteral("DROP TRIGGER IF EXISTS temp.tarn_contents_changes_%1")
                               .arg(QLatin1String(name)));
            db.execute(QStringLiteral("CREATE TEMP TRIGGER tarn_contents_changes_insert AFTER INSERT ON "
                                      "main.contents BEGIN %1 END")
                           .arg(record.arg(QStringLiteral("NEW"))));
            db.execute(QStringLiteral("CREATE TEMP TRIGGER tarn_contents_changes_update AFTER UPDATE ON "
                                      "main.contents BEGIN %1 %2 END")
                           .arg(record.arg(QStringLiteral("OLD")), record.arg(QStringLiteral("NEW"))));
            db.execute(QStringLiteral("CREATE TEMP TRIGGER tarn_contents_changes_delete AFTER DELETE ON "
                                      "main.contents BEGIN %1 END")
                           .arg(record.arg(QStringLiteral("OLD"))));
        },
        /*immediate=*/false); // only the temporary schema is written: no lock on the library
    qCDebug(lcContentListing) << "change log set up on this connection";
    return fresh;
}

qint64 last_seq() {
    return Database::instance()
        .scalar(QStringLiteral("SELECT coalesce(max(seq), 0) FROM temp.tarn_contents_changes"))
        .toLongLong();
}

// Ids changed after `seq`; `last` becomes the newest sequence number seen.
std::vector<qint64> changed_since(qint64 seq, qint64& last) {
    std::vector<qint64> ids;
    Database::instance().for_each_row(
        QStringLiteral("SELECT id, seq FROM temp.tarn_contents_changes WHERE seq > ? ORDER BY seq"), {seq},
        [&](const RowView& r) {
            ids.push_back(r.integer(0));
            last = std::max(last, r.integer(1));
        });
    return ids;
}

qint64 data_version() {
    return Database::instance().scalar(QStringLiteral("PRAGMA data_version")).toLongLong();
}

} // namespace tarn::content_listing
