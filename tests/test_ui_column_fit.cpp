/*
 * Checks how a column's width is worked out from some of its rows, using real Qt views that are
 * shown and laid out first. The tests gather the rows on screen, may add an evenly spaced sample,
 * and pass the list to `widest`. The results are compared with the view's own size hints and font
 * metrics, so the expected widths follow whatever font and style are in use.
 */
#include "ui/column_fit.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>
#include <QtTest>

using tarn::ui::ColumnFit;

namespace {

// A one-column list of `count` short rows, the view shown so that rows are laid out.
struct Table {
    // Declared before the view, so it is destroyed after it: the view does not own the model it
    // displays.
    QStandardItemModel model;
    QTableView view;
    explicit Table(int count) {
        model.setColumnCount(1);
        model.setHorizontalHeaderLabels({QStringLiteral("标题")});
        for (int r = 0; r < count; ++r)
            model.appendRow(new QStandardItem(QStringLiteral("第 %1 行").arg(r)));
        view.setModel(&model);
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
    }
    // Reads the rows back from pixel positions. `rowAt` gives -1 below the last row, so this suits
    // only a table that fills its viewport; the three-row table is checked against a literal list
    // instead.
    std::vector<int> shown() const {
        std::vector<int> rows;
        for (int r = view.rowAt(0); r >= 0 && r <= view.rowAt(view.viewport()->height() - 1); ++r)
            rows.push_back(r);
        return rows;
    }
};

} // namespace

class ColumnFitTest : public QObject {
    Q_OBJECT
private slots:
    void rows_measured_are_those_on_screen_and_an_even_sample() {
        Table t(10'000);
        t.view.scrollTo(t.model.index(5'000, 0), QAbstractItemView::PositionAtTop);
        ColumnFit fit(&t.view);
        const std::vector<int> on_screen = fit.rows_on_screen(t.model.rowCount());
        QVERIFY(!on_screen.empty());
        QCOMPARE(on_screen, t.shown());
        // Pins the scroll position: the comparison with `shown()` alone would also pass if the
        // view had never moved from row 0.
        QCOMPARE(on_screen.front(), 5'000);

        std::vector<int> rows;
        ColumnFit::add_even_sample(rows, 10'000, 200);
        QCOMPARE(rows.size(), size_t(200));
        // 10,000 rows over 200 samples gives a step of 50.
        QCOMPARE(rows[1] - rows[0], 50);
        rows.clear();
        ColumnFit::add_even_sample(rows, 7, 200); // fewer rows than the sample: each once
        QCOMPARE(rows, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
        rows.clear();
        ColumnFit::add_even_sample(rows, 0, 200);
        QVERIFY(rows.empty());

        // Fewer rows than the screen holds: each of them, no row past the end.
        Table few(3);
        QCOMPARE(ColumnFit(&few.view).rows_on_screen(few.model.rowCount()), (std::vector<int>{0, 1, 2}));
    }

    void rows_of_a_tree_on_screen_are_its_top_level_rows() {
        QStandardItemModel model;
        for (int r = 0; r < 50; ++r) {
            auto* task = new QStandardItem(QStringLiteral("任务 %1").arg(r));
            for (int c = 0; c < 3; ++c)
                task->appendRow(new QStandardItem(QStringLiteral("账号 %1").arg(c)));
            model.appendRow(task);
        }
        QTreeView tree;
        tree.setModel(&model);
        tree.expandAll();
        tree.resize(300, 200);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        // Scrolled so that the top line is a child row of task 10.
        tree.scrollTo(model.index(1, 0, model.index(10, 0)), QAbstractItemView::PositionAtTop);
        const std::vector<int> rows = ColumnFit(&tree).rows_on_screen(model.rowCount());
        QVERIFY(rows.size() > 1);
        QCOMPARE(rows.front(), 10);
        // The bottom line may be a task or one of its children. A child counts as its task: for
        // child 2 of task 12 the expected row is 12, not 2.
        const QModelIndex bottom = tree.indexAt(QPoint(0, tree.viewport()->height() - 1));
        QCOMPARE(rows.back(), bottom.parent().isValid() ? bottom.parent().row() : bottom.row());
    }

    void widest_fits_every_measured_text_and_what_the_sample_missed() {
        Table t(5'000);
        const QString long_text = QStringLiteral("一个很长很长的标题，只在一行里出现，别的行都短");
        const int hidden_row = 4'321; // neither on screen nor in a sample of every 25th row
        t.model.setItem(hidden_row, 0, new QStandardItem(long_text));
        ColumnFit fit(&t.view);
        std::vector<int> rows = fit.rows_on_screen(t.model.rowCount());
        ColumnFit::add_even_sample(rows, t.model.rowCount(), 200);
        // The rest of the test depends on this row being left out. The step is 5,000 / 200 = 25,
        // and 4,321 = 172 × 25 + 21.
        QVERIFY(std::find(rows.begin(), rows.end(), hidden_row) == rows.end());

        const int sampled = fit.widest(0, rows);
        for (int row : rows)
            QVERIFY(sampled >= t.view.sizeHintForIndex(t.model.index(row, 0)).width());
        QVERIFY(sampled >= t.view.horizontalHeader()->sectionSizeHint(0));
        const int needed = t.view.sizeHintForIndex(t.model.index(hidden_row, 0)).width();
        // Shows that the long text really is wider than the sampled width, so the next check
        // cannot pass without the named text being measured.
        QVERIFY(sampled < needed);
        // Named as a text the rows may show, it gets a measured cell's margins (a pixel of
        // rounding to spare, never one short).
        const int named = fit.widest(0, rows, {long_text});
        QVERIFY2(named >= needed && named <= needed + 2, qPrintable(QStringLiteral("%1 for %2").arg(named).arg(needed)));
        // No rows at all: the title still fits.
        QCOMPARE(fit.widest(0, {}), t.view.horizontalHeader()->sectionSizeHint(0));
    }

    void a_new_font_is_measured_anew() {
        Table t(3);
        ColumnFit fit(&t.view);
        const QString text = QStringLiteral("已发布·有未设置项");
        const int small_advance = fit.advance(text);
        const int small_cell = fit.cell_width(text);
        QCOMPARE(small_advance, t.view.fontMetrics().horizontalAdvance(text));
        QVERIFY(small_cell > small_advance); // the style's item padding

        // The same `fit` is kept across the font change, so a width remembered from the old font
        // would fail the checks below.
        QFont big = t.view.font();
        big.setPointSize(big.pointSize() * 2);
        t.view.setFont(big);
        QCOMPARE(fit.advance(text), t.view.fontMetrics().horizontalAdvance(text));
        QVERIFY(fit.advance(text) > small_advance);
        QVERIFY(fit.cell_width(text) > small_cell);
        // The three texts differ in a single digit, so row 2's hint stands for all of them.
        QCOMPARE(fit.widest(0, {0, 1, 2}), std::max(t.view.sizeHintForIndex(t.model.index(2, 0)).width(),
                                                     t.view.horizontalHeader()->sectionSizeHint(0)));
    }
};

QTEST_MAIN(ColumnFitTest)
#include "test_ui_column_fit.moc"
