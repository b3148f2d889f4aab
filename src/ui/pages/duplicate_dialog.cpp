/*
 * Builds a modal question about accounts that may receive the same content twice, and turns the
 * way it is closed into one of three answers. The constructor fills a read-only table from the
 * lines, wires the buttons and limits the size; each button stores its answer before closing the
 * dialog. ask() is the entry point: it runs the dialog and reads the stored answer, or in test
 * mode takes a queued one and builds nothing. That queue is shared by ask(), push_answer() and
 * clear_answers().
 */
#include "ui/pages/duplicate_dialog.h"

#include "ui/dialogs.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QList>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDuplicate, "tarn.ui.pages.duplicate_dialog")

namespace tarn {

namespace {

// The smallest screen the app is made for; a larger one still gets a dialog of this size at most,
// so the list, not the dialog, grows with the number of accounts.
constexpr int MAX_WIDTH = 760;
constexpr int MAX_HEIGHT = 640;
constexpr int VISIBLE_ROWS = 12;

// Answers are taken in the order they were pushed. The list is created on first use and lives
// until the program ends, so leftovers stay for later asks unless cleared.
QList<DuplicateDialog::Answer>& queued() {
    static QList<DuplicateDialog::Answer> answers;
    return answers;
}

} // namespace

DuplicateDialog::DuplicateDialog(const Texts& texts, const QList<Line>& lines, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(texts.title);
    setObjectName(QStringLiteral("duplicateDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(texts.message, this);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    layout->addWidget(message);

    auto* model = new QStandardItemModel(int(lines.size()), 4, this);
    model->setHorizontalHeaderLabels(
        {QStringLiteral("平台"), QStringLiteral("账号"), QStringLiteral("状态"), QStringLiteral("时间")});
    for (int row = 0; row < lines.size(); ++row) {
        const Line& line = lines[row];
        // The order here must match the header labels set above.
        const QString cells[] = {line.platform, line.account, line.state, line.when};
        for (int column = 0; column < 4; ++column) {
            auto* item = new QStandardItem(cells[column]);
            item->setEditable(false);
            model->setItem(row, column, item);
        }
    }
    _list = new QTableView(this);
    _list->setObjectName(QStringLiteral("duplicateList"));
    // The model goes in before the header is set up, because the per-column calls below need the
    // four sections to exist.
    _list->setModel(model);
    _list->verticalHeader()->setVisible(false);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setWordWrap(false);
    QHeaderView* header = _list->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->resizeSection(0, 80);
    header->resizeSection(1, 240);
    header->resizeSection(2, 80);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    const int row_height = _list->verticalHeader()->defaultSectionSize();
    // Room for up to four rows: with 30-pixel rows, two lines reserve 60 pixels and nine reserve
    // 120, plus the header and 4 for the frame.
    _list->setMinimumHeight(row_height * std::min<int>(int(lines.size()), 4) + header->sizeHint().height() +
                            4);
    // However many accounts there are, the list scrolls and the buttons stay on the screen.
    _list->setMaximumHeight(row_height * VISIBLE_ROWS + header->sizeHint().height() + 4);
    layout->addWidget(_list, 1);

    if (!texts.note.isEmpty()) {
        auto* note = new QLabel(texts.note, this);
        note->setWordWrap(true);
        note->setObjectName(QStringLiteral("pageSubtitle"));
        layout->addWidget(note);
    }

    // The box's own accepted and rejected signals are not connected; the click handlers below are
    // what close the dialog.
    auto* buttons = new QDialogButtonBox(this);
    _skip = buttons->addButton(texts.skip_button, QDialogButtonBox::AcceptRole);
    _all = buttons->addButton(texts.all_button, QDialogButtonBox::YesRole);
    _cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    // Leaving them out is what cannot publish anything twice, so Enter does that.
    const bool can_skip = texts.remaining > 0;
    _skip->setEnabled(can_skip);
    (can_skip ? _skip : _cancel)->setDefault(true);
    (can_skip ? _skip : _cancel)->setFocus();
    // The answer is stored first because accept() ends the run and ask() then reads it. Escape or
    // the window's close button stores nothing, which leaves the initial Cancel.
    connect(_skip, &QPushButton::clicked, this, [this] {
        _answer = Answer::Skip;
        accept();
    });
    connect(_all, &QPushButton::clicked, this, [this] {
        _answer = Answer::All;
        accept();
    });
    connect(_cancel, &QPushButton::clicked, this, [this] {
        _answer = Answer::Cancel;
        reject();
    });

    // Wide enough for the whole time column beside the other three.
    const int time_width = _list->fontMetrics().horizontalAdvance(QStringLiteral("2027-01-01 00:00")) + 24;
    // The 0 leaves the height to the size hint. With a time_width of 130 the width is at least
    // 600, still under the 760 limit.
    QSize size = sizeHint()
                     .expandedTo(QSize(80 + 240 + 80 + time_width + 70, 0))
                     .boundedTo(QSize(MAX_WIDTH, MAX_HEIGHT));
    // With 1024x600 available the cap is 984x520, so a 640-high dialog shrinks to 520. Without a
    // screen only the fixed limits apply.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size() - QSize(40, 80));
    resize(size);
}

namespace duplicate_dialog {

DuplicateDialog::Answer ask(QWidget* parent, const DuplicateDialog::Texts& texts,
                            const QList<DuplicateDialog::Line>& lines) {
    // Both conditions must hold; an empty queue in test mode falls through to the real dialog.
    if (dialogs::test_mode() && !queued().isEmpty()) {
        QStringList recorded{texts.message};
        for (const DuplicateDialog::Line& line : lines)
            recorded << line_text(line);
        dialogs::shown_boxes().append(
            {QStringLiteral("duplicate"), texts.title, recorded.join(QLatin1Char('\n'))});
        return queued().takeFirst();
    }
    DuplicateDialog dialog(texts, lines, parent);
    if (dialogs::exec_dialog(&dialog) != QDialog::Accepted)
        return DuplicateDialog::Answer::Cancel;
    // Reached only after an accepted dialog, so the logged number is 0 for Skip or 1 for All.
    qCInfo(lcDuplicate).noquote()
        << QStringLiteral("重复发布提问：%1 个账号，回答 %2").arg(lines.size()).arg(int(dialog.answer()));
    return dialog.answer();
}

void push_answer(DuplicateDialog::Answer answer) {
    queued().append(answer);
}

void clear_answers() {
    queued().clear();
}

QString line_text(const DuplicateDialog::Line& line) {
    QStringList parts{line.platform, line.account, line.state};
    // An empty time is left out so that the text does not end in a separator.
    if (!line.when.isEmpty())
        parts << line.when;
    return parts.join(QStringLiteral(" · "));
}

} // namespace duplicate_dialog

} // namespace tarn
