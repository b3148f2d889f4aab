#pragma once

// Asks a person for the verdict on 待确认 publishes after they looked at the platform: published
// or not, with an optional note. Nothing becomes a success any other way.

#include <QDialog>

class QButtonGroup;
class QLineEdit;
class QPushButton;

namespace tarn {

class SettleDialog final : public QDialog {
    Q_OBJECT
public:
    // `what` names the publishes concerned, e.g. "「小岚」这条发布" or "以下 3 条发布".
    SettleDialog(const QString& what, const QStringList& accounts, QWidget* parent = nullptr);

    // Valid only after an accepted answer.
    bool published() const;
    QString note() const;

    // For tests: choose as the user would.
    void choose(bool published, const QString& note = {});

private:
    QButtonGroup* _verdict;
    QLineEdit* _note;
    QPushButton* _ok;
};

} // namespace tarn
