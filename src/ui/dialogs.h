#pragma once

// Every modal box and file dialog of the pages goes through here, so that tests can answer
// them without a nested event loop that would hang an offscreen run.

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <functional>

class QDialog;
class QWidget;

namespace tarn::dialogs {

// Yes/No question with No as the default; true when the answer is Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
// The same question with an unticked check box `option` below the text; `chosen` says whether it
// was ticked when the answer was Yes (false otherwise).
bool ask_yes_no_option(QWidget* parent, const QString& title, const QString& text, const QString& option,
                       bool& chosen);
void information(QWidget* parent, const QString& title, const QString& text);
void warning(QWidget* parent, const QString& title, const QString& text);
void critical(QWidget* parent, const QString& title, const QString& text);
// The same box, window-modal but without a nested event loop: for what is said from a timer or a
// queued signal while the application goes on (recorded as "critical" in test mode).
void critical_open(QWidget* parent, const QString& title, const QString& text);

// Empty when cancelled.
QString open_file(QWidget* parent, const QString& title, const QString& filter, const QString& dir = {});
QStringList open_files(QWidget* parent, const QString& title, const QString& filter);
// A folder; empty when cancelled (tests queue it like a file selection).
QString open_folder(QWidget* parent, const QString& title);
// Where to write a new file, `suggested` filled in; empty when cancelled (tests queue it like a
// file selection).
QString save_file(QWidget* parent, const QString& title, const QString& filter,
                  const QString& suggested = {});

// Runs a dialog modally (exec), or hands it to the test handler.
int exec_dialog(QDialog* dialog);

// ---- test seam ----
struct ShownBox {
    QString kind; // "question", "information", "warning", "critical"
    QString title;
    QString text;
};

// In test mode nothing is shown: boxes are recorded, questions take the next queued answer
// (No when the queue is empty), file dialogs the next queued selection (cancel when empty),
// and exec_dialog calls the handler (reject when none is set).
void set_test_mode(bool on);
bool test_mode();
void push_answer(bool yes);
// Whether the next ask_yes_no_option finds its box ticked (unticked when the queue is empty); it
// is recorded as a question whose text ends with a line "[ ] option".
void push_option(bool ticked);
void push_file_selection(const QStringList& files);
void set_dialog_handler(std::function<int(QDialog*)> handler);
QList<ShownBox>& shown_boxes();
void reset();

} // namespace tarn::dialogs
