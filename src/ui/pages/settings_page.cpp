#include "ui/pages/settings_page.h"

#include "core/app_paths.h"
#include "core/config.h"
#include "core/version.h"
#include "ui/common.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcSettings, "tarn.ui.pages.settings_page")

namespace tarn {

namespace {

QFrame* make_card(QWidget* parent, const QString& title, QVBoxLayout** body) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("pageCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addWidget(ui::make_label(title, QStringLiteral("cardTitle"), card));
    *body = layout;
    return card;
}

} // namespace

SettingsPage::SettingsPage(AppConfig* config, QWidget* parent) : QWidget(parent), _config(config) {
    auto* layout = ui::make_page_layout(this);
    layout->addWidget(ui::make_label(QStringLiteral("设置"), QStringLiteral("pageTitle"), this));
    layout->addWidget(ui::make_label(QStringLiteral("当前版本 v%1 · 应用偏好设置立即生效").arg(get_version()),
                                     QStringLiteral("pageSubtitle"), this));
    layout->addSpacing(8);

    QVBoxLayout* close_body = nullptr;
    layout->addWidget(make_card(this, QStringLiteral("关闭主窗口时"), &close_body));
    _close_group = new QButtonGroup(this);
    _close_group->setExclusive(true);
    const QList<QPair<QString, QString>> modes = {
        {QStringLiteral("ask"), QStringLiteral("每次询问（推荐）")},
        {QStringLiteral("minimize"), QStringLiteral("最小化到托盘，继续后台运行")},
        {QStringLiteral("close"), QStringLiteral("直接退出程序")},
    };
    const QVariant stored = _config ? _config->get(QStringLiteral("close_mode"), QStringLiteral("ask"))
                                    : QVariant(QStringLiteral("ask"));
    const QString current = stored.typeId() == QMetaType::QString ? stored.toString() : QString();
    for (const auto& [value, text] : modes) {
        auto* radio = new QRadioButton(text, this);
        radio->setCursor(Qt::PointingHandCursor);
        radio->setChecked(value == current);
        _close_group->addButton(radio);
        close_body->addWidget(radio);
        _close_buttons.append({value, radio});
    }
    // Connected only after the stored mode is shown, so that building the page writes nothing.
    for (const auto& [value, radio] : std::as_const(_close_buttons)) {
        connect(radio, &QRadioButton::toggled, this, [this, mode = value](bool checked) {
            if (checked && _config)
                _config->set(QStringLiteral("close_mode"), mode);
        });
    }

    QVBoxLayout* data_body = nullptr;
    layout->addWidget(make_card(this, QStringLiteral("数据目录"), &data_body));
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    const QString data_dir = QDir::toNativeSeparators(app_paths::data_dir_path());
    _data_dir_label = ui::make_label(data_dir, QStringLiteral("pageSubtitle"), this);
    _data_dir_label->setToolTip(data_dir);
    _data_dir_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path must not widen the window beyond its minimum size.
    _data_dir_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _data_dir_label->setMinimumWidth(1);
    row->addWidget(_data_dir_label, 1);
    _open_data_dir = ui::make_button(QStringLiteral("打开数据目录"), QStringLiteral("ghostBtn"), this);
    row->addWidget(_open_data_dir);
    data_body->addLayout(row);
    connect(_open_data_dir, &QPushButton::clicked, this, &SettingsPage::_open_data_dir_clicked);

    layout->addStretch(1);
}

QRadioButton* SettingsPage::close_mode_button(const QString& mode) const {
    for (const auto& [value, radio] : _close_buttons) {
        if (value == mode)
            return radio;
    }
    return nullptr;
}

void SettingsPage::_open_data_dir_clicked() {
    // Asking for the folder again recreates it if it was removed meanwhile.
    const QString dir = app_paths::get_data_dir();
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir)))
        qCWarning(lcSettings).noquote()
            << QStringLiteral("无法打开数据目录：%1").arg(QDir::toNativeSeparators(dir));
}

} // namespace tarn
