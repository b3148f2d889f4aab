#pragma once

// How long one engine run may last before it is ended, by kind of run: the engine adapter's
// runners, the settings table's default and the scheduler all take these.

namespace tarn::run_limits {

inline constexpr int LOGIN_TIMEOUT_SEC = 900;
inline constexpr int CHECK_TIMEOUT_SEC = 180;
inline constexpr int PUBLISH_TIMEOUT_SEC = 1800;
// 视频号's engine waits up to 3,600 s for an upload itself (with retries); a shorter limit kills
// uploads that would have finished. The margin covers the steps before and after that wait.
inline constexpr int TENCENT_PUBLISH_TIMEOUT_SEC = 3900;

} // namespace tarn::run_limits
