/*
 * Lays out a modal-style question with two radio buttons, an optional note and the confirm and
 * cancel buttons. The button group holds the verdict under fixed ids; its toggles enable the
 * confirm button, and the caller reads the verdict and note after acceptance.
 */
#include "ui/pages/settle_dialog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace tarn {

namespace {

// Both ids must stay at 0 or above: checkedId() gives -1 while nothing is chosen, and the
// constructor tells the two cases apart by sign.
constexpr int PUBLISHED = 1;
constexpr int NOT_PUBLISHED = 0;

} // namespace

SettleDialog::SettleDialog(const QString& what, const QStringList& accounts, QWidget* parent)
    : QDialog(parent), _verdict(new QButtonGroup(this)), _note(new QLineEdit(this)) {
    setWindowTitle(QStringLiteral("核验发布结果"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 16);
    layout->setSpacing(10);
    auto* question =
        new QLabel(QStringLiteral("请先到平台后台核实%1是否已经发出，再选择结果：").arg(what), this);
    question->setWordWrap(true);
    layout->addWidget(question);
    if (!accounts.isEmpty()) {
        auto* names = new QLabel(QStringLiteral("账号：%1").arg(accounts.join(QStringLiteral("、"))), this);
        names->setObjectName(QStringLiteral("settleAccounts"));
        names->setWordWrap(true);
        layout->addWidget(names);
    }

    auto* published = new QRadioButton(QStringLiteral("已发布（记为成功）"), this);
    published->setObjectName(QStringLiteral("settlePublished"));
    auto* not_published = new QRadioButton(QStringLiteral("未发布（记为失败，可再重试）"), this);
    not_published->setObjectName(QStringLiteral("settleNotPublished"));
    _verdict->addButton(published, PUBLISHED);
    _verdict->addButton(not_published, NOT_PUBLISHED);
    layout->addWidget(published);
    layout->addWidget(not_published);

    _note->setObjectName(QStringLiteral("settleNote"));
    _note->setPlaceholderText(QStringLiteral("备注（可选），如：后台已看到该作品"));
    _note->setMaxLength(200);
    layout->addWidget(_note);

    auto* buttons = new QDialogButtonBox(this);
    _ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    // A verdict is never preselected: the person must pick one.
    _ok->setEnabled(false);
    // "Not published" has id 0 and is a full answer, hence the test for >= 0 rather than for
    // nonzero.
    connect(_verdict, &QButtonGroup::idToggled, this,
            [this] { _ok->setEnabled(_verdict->checkedId() >= 0); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    setMinimumWidth(460);
}

// Also false while nothing is chosen, since -1 differs from PUBLISHED; only acceptance makes false
// mean "not published".
bool SettleDialog::published() const {
    return _verdict->checkedId() == PUBLISHED;
}

QString SettleDialog::note() const {
    return _note->text().trimmed();
}

// Checking the button fires idToggled, so the confirm button is enabled as after a click. An
// omitted note clears the field.
void SettleDialog::choose(bool published, const QString& note) {
    _verdict->button(published ? PUBLISHED : NOT_PUBLISHED)->setChecked(true);
    _note->setText(note);
}

} // namespace tarn
