/*
 * Checks the column widths an accounts table model reports for its texts against widths measured
 * cell by cell with the same font. Seeded random rosters go into the model, and the expected
 * numbers are read back through its own index and data calls, so both sides see the same displayed
 * strings. Rosters of up to 20000 rows must match exactly; one of 60000 only has to stay between
 * the widest text of its first 100 rows and the widest of the whole roster. Sorting in between
 * checks that the answer holds in other row orders.
 */
#include "support/test_env.h"

#include "ui/pages/accounts_model.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>
#include <utility>

using namespace tarn;
namespace am = tarn::account_manager;

namespace {

// Mixed scripts and glyph widths, as a roster has them: CJK shop names, Latin handles with
// narrow and wide letters, digits, blanks.
QString random_text(QRandomGenerator& rng, int max_length) {
    // The repeated i, l, W and M make very narrow and very wide letters likelier, so a longer text
    // is often not the wider one.
    static const QString pool = QStringLiteral("岚帆店铺号官方旗舰生活笔记好物视频abcdefghijklmnopqrstuvwxyz"
                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZiiilllWWWMMM0123456789_-. ");
    // The upper bound of bounded() is exclusive: a max_length of 24 draws 0 to 23 and gives 1 to
    // 24 characters, never an empty text. max_length must be at least 1.
    const int length = 1 + int(rng.bounded(max_length));
    QString text;
    for (int i = 0; i < length; ++i)
        text += pool.at(int(rng.bounded(int(pool.size()))));
    return text;
}

// Rows depend on the order of the draws as well as the seed: an extra or moved draw changes every
// value after it, and so the roster each seed stands for.
std::vector<am::AccountLine> random_roster(QRandomGenerator& rng, int count) {
    static const char* const platforms[] = {"douyin", "xiaohongshu", "kuaishou", "tencent"};
    std::vector<am::AccountLine> rows;
    for (int i = 0; i < count; ++i) {
        am::AccountLine row;
        row.id = i + 1;
        row.platform = QLatin1String(platforms[rng.bounded(4)]);
        row.account_name = random_text(rng, 24);
        row.nickname = rng.bounded(5) == 0 ? QString() : random_text(rng, 16);
        row.group_name = rng.bounded(3) == 0 ? QString() : random_text(rng, 8);
        row.remark = random_text(rng, 40);
        row.status = QStringLiteral("green");
        // Days run from 01 to 28; a draw of 4 becomes 5 and is padded to "05", so every text has
        // the same length.
        row.last_check_time =
            QStringLiteral("2026-05-%1 10:00:00").arg(1 + int(rng.bounded(28)), 2, 10, QLatin1Char('0'));
        rows.push_back(row);
    }
    return rows;
}

} // namespace

class AccountsModelTest final : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempBase> _base;

private slots:
    // QtTest calls this before every test function and every data row, so each one starts with its
    // own TempBase.
    void init() { _base = std::make_unique<test::TempBase>(); }
    void cleanup() { _base.reset(); }

    // QtTest pairs this with the test of the same name by the _data suffix and runs that test once
    // per row here.
    void widest_texts_match_every_row_measured_data() {
        QTest::addColumn<int>("accounts");
        QTest::addColumn<quint32>("seed");
        QTest::newRow("small roster: every row") << 300 << 1u;
        QTest::newRow("large roster: the widest-looking texts") << 20000 << 2u;
        QTest::newRow("large roster, another draw") << 20000 << 3u;
        QTest::newRow("just above measuring all") << 2001 << 4u;
    }

    void widest_texts_match_every_row_measured() {
        QFETCH(int, accounts);
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        const auto rows = random_roster(rng, accounts);
        QStringList lights;
        for (int i = 0; i < accounts; ++i)
            lights << (i % 7 == 0 ? QStringLiteral("red") : QStringLiteral("green"));
        AccountsTableModel model([](qint64) { return false; });
        model.set_accounts(rows, lights);

        const QFont font = QApplication::font();
        const QFontMetrics metrics(font);
        // The remark column and those from ColActions on are skipped below and stay 0, so the
        // exact comparison also requires the model to report 0 for them.
        QList<int> expected(AccountsTableModel::ColumnCount, 0);
        for (int r = 0; r < model.rowCount(); ++r)
            for (int c = 0; c < AccountsTableModel::ColActions; ++c)
                if (c != AccountsTableModel::ColRemark)
                    expected[c] =
                        qMax(expected[c], metrics.horizontalAdvance(model.index(r, c).data().toString()));
        QCOMPARE(model.widest_texts(font), expected);
        // Again from the cache, after a sort moved every row.
        model.sort(AccountsTableModel::ColName, Qt::DescendingOrder);
        // The expected list needs no new measuring, since a maximum over all rows doesn't depend
        // on their order.
        QCOMPARE(model.widest_texts(font), expected);
    }

    // A very large roster is fitted from a sample: whatever the order, the rows on top (the ones
    // seen at once) are never cut, and no column is wider than the roster's widest text.
    void very_large_roster_fits_the_rows_on_top() {
        QRandomGenerator rng(5);
        constexpr int ACCOUNTS = 60000;
        auto rows = random_roster(rng, ACCOUNTS);
        // Wider than anything drawn, last as given, but red: the roster's own order puts it on top.
        rows.back().account_name = QString(40, QChar(u'W'));
        // Random names stop at 24 characters and nicknames at 16, so 40 and 30 of a wide glyph
        // stand out in both columns.
        rows.back().nickname = QString(30, QChar(u'岚'));
        QStringList lights;
        for (int i = 0; i < ACCOUNTS; ++i)
            lights << (i == ACCOUNTS - 1 ? QStringLiteral("red") : QStringLiteral("green"));
        AccountsTableModel model([](qint64) { return false; });
        model.set_accounts(rows, lights);
        const QFont font = QApplication::font();
        const QFontMetrics metrics(font);
        // Reads rows in the model's current order, so a call for the top rows must follow the sort
        // it is meant to check. first_rows must not exceed the row count.
        auto widest_of = [&](int first_rows) {
            QList<int> widest(AccountsTableModel::ColumnCount, 0);
            for (int r = 0; r < first_rows; ++r)
                for (int c = 0; c < AccountsTableModel::ColActions; ++c)
                    if (c != AccountsTableModel::ColRemark)
                        widest[c] = qMax(widest[c], metrics.horizontalAdvance(model.index(r, c).data().toString()));
            return widest;
        };
        // Measured once before the sorts, because reordering can't change the widest text of the
        // full roster.
        const QList<int> all = widest_of(model.rowCount());
        using Order = std::pair<int, Qt::SortOrder>;
        for (const auto& [column, order] : {Order{-1, Qt::AscendingOrder},
                                            Order{AccountsTableModel::ColName, Qt::DescendingOrder},
                                            Order{AccountsTableModel::ColNickname, Qt::AscendingOrder}}) {
            model.sort(column, order);
            // Both lists are taken after the sort, so they describe the same row order.
            const QList<int> got = model.widest_texts(font), top = widest_of(100);
            for (int c = 0; c < AccountsTableModel::ColActions; ++c) {
                QVERIFY2(got[c] >= top[c], qPrintable(QStringLiteral("column %1 sorted by %2: %3 < %4")
                                                          .arg(c).arg(column).arg(got[c]).arg(top[c])));
                // Upper bound: a width above this would fit no text in the roster. Where the
                // widest text is among the top 100, both bounds meet and the result must be exact.
                QVERIFY(got[c] <= all[c]);
            }
        }
    }
};

// Supplies main() with the application object that the font calls need. The .moc include after it
// is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(AccountsModelTest)
#include "test_ui_accounts_model.moc"
