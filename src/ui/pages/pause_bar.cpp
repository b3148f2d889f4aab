/*
 * Shows whether the publishing queue is paused and offers the one button that fits. Clicks go to
 * the pacer, and the display is always rebuilt from what the pacer reports, after a click as well
 * as on its change signal, so the bar keeps no pause state of its own.
 */
#include "ui/pages/pause_bar.h"

#include "publish/pacer.h"
#include "ui/common.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStyle>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcPauseBar, "tarn.ui.pages.pause_bar")

namespace tarn {

PauseBar::PauseBar(PublishPacer* pacer, QWidget* parent) : QFrame(parent), _pacer(pacer) {
    setObjectName(QStringLiteral("pauseBar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 8, 6);
    row->setSpacing(10);
    _state = new QLabel(this);
    _state->setObjectName(QStringLiteral("pauseState"));
    _state->setWordWrap(false);
    // The label's width hint is ignored, so a long pause reason cannot widen the window; the
    // tooltip repeats the full text.
    _state->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(_state, 1);
    _pause = ui::make_button(QStringLiteral("暂停"), QStringLiteral("ghostBtn"), this);
    _pause->setToolTip(QStringLiteral("正在进行的一条会完成，之后不再开始新的发布，直到点「继续」"));
    row->addWidget(_pause);
    _resume = ui::make_button(QStringLiteral("继续"), QString(), this);
    row->addWidget(_resume);

    // Slots: a failing settings write must not take the application down.
    auto guarded = [this](auto fn) {
        // The action is copied into the returned slot, which outlives this constructor.
        return [this, fn] {
            try {
                fn();
            } catch (const std::exception& e) {
                qCWarning(lcPauseBar).noquote()
                    << QStringLiteral("暂停/继续失败：%1").arg(QString::fromUtf8(e.what()));
            }
            // Also runs after a failure, so the buttons match the pacer's actual state rather than
            // the attempted one.
            _show_state();
        };
    };
    connect(_pause, &QPushButton::clicked, this, guarded([this] {
                if (_pacer)
                    _pacer->pause(QStringLiteral("手动暂停"));
            }));
    connect(_resume, &QPushButton::clicked, this, guarded([this] {
                if (_pacer)
                    _pacer->resume();
            }));
    // Without a pacer the bar shows the running state and its clicks change nothing.
    if (_pacer)
        connect(_pacer, &PublishPacer::paused_changed, this, &PauseBar::_show_state);
    _show_state();
}

void PauseBar::_show_state() {
    const bool paused = _pacer && _pacer->is_paused();
    setProperty("paused", paused);
    _state->setText(
        paused ? QStringLiteral("已暂停：%1。不会开始新的发布，点「继续」恢复。").arg(_pacer->pause_reason())
               : QStringLiteral("发布队列运行中"));
    _state->setToolTip(_state->text());
    _pause->setVisible(!paused);
    _resume->setVisible(paused);
    // Qt does not reapply style sheet rules when a dynamic property changes, so the style is
    // removed and applied again for the new paused value.
    style()->unpolish(this);
    style()->polish(this);
    // The two buttons are styled differently; swapping them must not change the bar's height and
    // move the task rows below it.
    const int tallest = std::max(_pause->sizeHint().height(), _resume->sizeHint().height());
    // With hints of 28 and 32 pixels, both buttons get a minimum of 32.
    _pause->setMinimumHeight(tallest);
    _resume->setMinimumHeight(tallest);
}

} // namespace tarn
