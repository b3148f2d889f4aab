#include "publish/scheduler.h"

// Stand-in until the scheduler is built: it accepts tasks and runs nothing.
namespace tarn {

const QString PublishScheduler::STOP_REASON = QStringLiteral(
    "应用退出，发布进程已中断，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::TIMEOUT_REASON =
    QStringLiteral("发布引擎超时，无法确认是否已发布；本条已转为待确认，请人工核验后再重试");
const QString PublishScheduler::PROCESS_ERROR_REASON =
    QStringLiteral("引擎进程异常，无法确认发布结果；本条已转为待确认，请人工核验后再重试");

PublishScheduler::PublishScheduler(QObject* parent) : QObject(parent) {}
PublishScheduler::~PublishScheduler() = default;
void PublishScheduler::start() { _started = true; }
void PublishScheduler::stop() { _stopping = true; }
void PublishScheduler::enqueue_task(qint64) {}

} // namespace tarn
