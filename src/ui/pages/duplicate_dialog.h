#pragma once

// The question before something that may publish a content twice: which accounts already have
// it (or may have it), each with its item's state and time, in a list that scrolls inside a
// dialog that fits the screen, and three answers: leave those out (the default), all anyway,
// or nothing.

#include <QDialog>
#include <QList>
#include <QString>

class QPushButton;
class QTableView;

namespace tarn {

class DuplicateDialog final : public QDialog {
    Q_OBJECT
public:
    enum class Answer { Skip, All, Cancel };
    struct Line {
        QString platform; // label
        QString account;
        QString state; // as the tasks page says it
        QString when;  // "yyyy-MM-dd HH:mm"
    };
    struct Texts {
        QString title;
        QString message;     // above the list
        QString skip_button; // "跳过这些账号"
        QString all_button;  // "仍全部发布"
        QString note;        // below the list: what each answer does
        int remaining = 0;   // what a skip still does; 0 offers no skip
    };

    DuplicateDialog(const Texts& texts, const QList<Line>& lines, QWidget* parent = nullptr);
    Answer answer() const { return _answer; }
    QPushButton* skip_button() const { return _skip; }
    QPushButton* all_button() const { return _all; }
    QPushButton* cancel_button() const { return _cancel; }
    QTableView* list() const { return _list; }

private:
    Answer _answer = Answer::Cancel;
    QPushButton* _skip = nullptr;
    QPushButton* _all = nullptr;
    QPushButton* _cancel = nullptr;
    QTableView* _list = nullptr;
};

namespace duplicate_dialog {

// Shows the dialog and returns the user's answer; closing it is Cancel.
DuplicateDialog::Answer ask(QWidget* parent, const DuplicateDialog::Texts& texts,
                            const QList<DuplicateDialog::Line>& lines);

// ---- test seam (with dialogs::set_test_mode) ----
// The next ask takes this answer without building the dialog; it is recorded in
// dialogs::shown_boxes() as kind "duplicate" with the message and one line per account. With
// nothing queued, the dialog is built and handed to dialogs::exec_dialog (its handler, or Cancel).
void push_answer(DuplicateDialog::Answer answer);
void clear_answers();
// The text one line is recorded with: "抖音 · 昵称 · 成功 · 2027-01-02 10:05".
QString line_text(const DuplicateDialog::Line& line);

} // namespace duplicate_dialog

} // namespace tarn
