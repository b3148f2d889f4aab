/*
 * Shows message boxes and file dialogs, or in test mode answers them from queues without opening
 * anything. Each function checks the test flag in one shared state first; message boxes then add a
 * record of what they would have shown, while file dialogs just take a queued selection. A test
 * switches the mode on and queues its answers before the code under test asks, then reads the
 * records. Queued entries are used up in the order they were pushed.
 */
#include "ui/dialogs.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QQueue>

namespace tarn::dialogs {

namespace {

// The answers, ticks and file selections have separate queues, so their order matters within a
// kind but not between kinds.
struct State {
    bool test = false;
    QQueue<bool> answers;
    QQueue<bool> options;
    QQueue<QStringList> files;
    std::function<int(QDialog*)> handler;
    QList<ShownBox> shown;
};

State& state() {
    static State s;
    return s;
}

void record(const char* kind, const QString& title, const QString& text) {
    state().shown.append({QLatin1String(kind), title, text});
}

} // namespace

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    if (state().test) {
        record("question", title, text);
        // The empty check must come first, because dequeue() needs an element.
        return !state().answers.isEmpty() && state().answers.dequeue();
    }
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

bool ask_yes_no_option(QWidget* parent, const QString& title, const QString& text, const QString& option,
                       bool& chosen) {
    chosen = false;
    if (state().test) {
        record("question", title, text + QStringLiteral("\n[ ] ") + option);
        // One call takes an entry from both queues: the tick from `options`, the answer from
        // `answers`.
        chosen = !state().options.isEmpty() && state().options.dequeue();
        return !state().answers.isEmpty() && state().answers.dequeue();
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    // The box owns the check box, so the tick is read before the box goes out of scope.
    auto* tick = new QCheckBox(option, &box);
    box.setCheckBox(tick);
    const bool yes = box.exec() == QMessageBox::Yes;
    // A tick counts only together with Yes; ticking and then choosing No leaves `chosen` false.
    chosen = yes && tick->isChecked();
    return yes;
}

void information(QWidget* parent, const QString& title, const QString& text) {
    if (state().test)
        return record("information", title, text);
    QMessageBox::information(parent, title, text);
}

void warning(QWidget* parent, const QString& title, const QString& text) {
    if (state().test)
        return record("warning", title, text);
    QMessageBox::warning(parent, title, text);
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    if (state().test)
        return record("critical", title, text);
    QMessageBox::critical(parent, title, text);
}

void critical_open(QWidget* parent, const QString& title, const QString& text) {
    if (state().test)
        return record("critical", title, text);
    // open() returns at once, so the box lives on the heap and deletes itself when closed.
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

QString open_file(QWidget* parent, const QString& title, const QString& filter, const QString& dir) {
    if (state().test) {
        if (state().files.isEmpty())
            return {};
        // One queue entry is a whole selection. A single-file dialog takes its first name and
        // drops the rest, so {a, b} gives a; an empty list acts as a cancel.
        const QStringList files = state().files.dequeue();
        return files.isEmpty() ? QString() : files.first();
    }
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QStringList open_files(QWidget* parent, const QString& title, const QString& filter) {
    // Here the entry is returned whole, from the same queue that the single-file, save and folder
    // dialogs use.
    if (state().test)
        return state().files.isEmpty() ? QStringList() : state().files.dequeue();
    return QFileDialog::getOpenFileNames(parent, title, QString(), filter);
}

QString save_file(QWidget* parent, const QString& title, const QString& filter, const QString& suggested) {
    if (state().test) {
        if (state().files.isEmpty())
            return {};
        const QStringList files = state().files.dequeue();
        return files.isEmpty() ? QString() : files.first();
    }
    return QFileDialog::getSaveFileName(parent, title, suggested, filter);
}

QString open_folder(QWidget* parent, const QString& title) {
    if (state().test) {
        if (state().files.isEmpty())
            return {};
        const QStringList files = state().files.dequeue();
        return files.isEmpty() ? QString() : files.first();
    }
    return QFileDialog::getExistingDirectory(parent, title);
}

int exec_dialog(QDialog* dialog) {
    if (state().test) {
        // Without a handler the dialog is rejected unseen; with one, the handler's return value
        // stands in for the result of exec().
        if (!state().handler)
            return QDialog::Rejected;
        return state().handler(dialog);
    }
    return dialog->exec();
}

void set_test_mode(bool on) {
    state().test = on;
}
bool test_mode() {
    return state().test;
}
void push_answer(bool yes) {
    state().answers.enqueue(yes);
}
void push_option(bool ticked) {
    state().options.enqueue(ticked);
}
void push_file_selection(const QStringList& files) {
    state().files.enqueue(files);
}
void set_dialog_handler(std::function<int(QDialog*)> handler) {
    state().handler = std::move(handler);
}
// This is the live list, not a copy: later boxes appear in it, and a test may clear it between
// steps.
QList<ShownBox>& shown_boxes() {
    return state().shown;
}

// Empties the queues, the records and the handler but leaves test mode as it was, so a test run
// can call it between cases without real dialogs appearing.
void reset() {
    state().answers.clear();
    state().options.clear();
    state().files.clear();
    state().handler = nullptr;
    state().shown.clear();
}

} // namespace tarn::dialogs
