/*
 * Opens the database singleton inside a temporary base folder, created first, and expects its
 * integrity check to pass.
 */
#include "support/test_env.h"

#include <QtTest>

class SmokeTest : public QObject {
    Q_OBJECT
private slots:
    void opens_database() {
        tarn::test::TempBase base;
        auto& db = tarn::Database::instance();
        QCOMPARE(db.integrity_check().second, QStringLiteral("ok"));
    }
};

QTEST_GUILESS_MAIN(SmokeTest)
#include "test_smoke.moc"
