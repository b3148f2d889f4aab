#pragma once

// A database with one page of the items table's b-tree overwritten: enough items for the table to
// have an interior root and leaf pages, one item left running, the WAL folded into the file first.

#include "db/database.h"

#include <QFile>
#include <QtEndian>
#include <QtTest/QTest>

namespace tarn::test {

// Fills `path` with one account, one content and `tasks` tasks of one item each (item `running_id`
// left running, the rest succeeded) and closes it.
inline void seed_ledger(const QString& path, int tasks = 3000, qint64 running_id = 2999) {
    Database db(path);
    db.transaction([&] {
        db.execute(QStringLiteral("INSERT INTO accounts (platform, account_name) VALUES ('douyin', 'a1')"));
        db.execute(QStringLiteral("INSERT INTO contents (type, title) VALUES ('video', 't')"));
        db.execute(
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                           "INSERT INTO publish_tasks (content_id, status) SELECT 1, 'done' FROM n"),
            {tasks});
        db.execute(
            QStringLiteral("INSERT INTO publish_task_items (task_id, account_id, status) SELECT id, 1, "
                           "'success' FROM publish_tasks"));
        db.execute(QStringLiteral("UPDATE publish_task_items SET status = 'running' WHERE id = ?"),
                   {running_id});
        db.execute(QStringLiteral("UPDATE publish_tasks SET status = 'running' WHERE id = "
                                  "(SELECT task_id FROM publish_task_items WHERE id = ?)"),
                   {running_id});
    });
    db.query(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    db.close();
}

// Overwrites a leaf page in the middle of the items table; returns its number (0 on failure).
inline int damage_items_page(const QString& path) {
    int root = 0;
    int page_size = 0;
    {
        Database db(path);
        root =
            db.scalar(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = 'publish_task_items'"))
                .toInt();
        page_size = db.scalar(QStringLiteral("PRAGMA page_size")).toInt();
        db.query(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        db.close();
    }
    QFile f(path);
    if (root <= 0 || page_size <= 0 || !f.open(QIODevice::ReadWrite))
        return 0;
    f.seek(qint64(root - 1) * page_size);
    const QByteArray page = f.read(page_size);
    // 0x05: interior table page; its cell pointers follow the 12-byte header.
    if (page.size() != page_size || quint8(page[0]) != 0x05)
        return 0;
    const int cells = qFromBigEndian<quint16>(page.constData() + 3);
    const int cell = qFromBigEndian<quint16>(page.constData() + 12 + 2 * (cells / 2));
    const int leaf = int(qFromBigEndian<quint32>(page.constData() + cell));
    f.seek(qint64(leaf - 1) * page_size);
    f.write(QByteArray(page_size, char(0xde)));
    return leaf;
}

} // namespace tarn::test
