/*
 * Turns what the engine prints, plus its exit code, into a result that carries a state, a cause
 * and texts for the operator. classify_line reduces one line to fact bits, Facts::add gathers them
 * for a stream, combine joins the two streams, and decide weighs the sum against the exit code and
 * the last lines. needles lists the texts to look for, built from the same constants that
 * classify_line tests, so a wording changed for one must still be found by the other.
 */
#include "engine/engine_texts.h"

#include <array>
#include <utility>

namespace tarn::publish_adapter {

namespace {

// Both directions of the key mapping read this table. The size is written out: an extra row does
// not compile, but a missing one leaves a zeroed pair with a null key.
constexpr std::array<std::pair<EngineCause, const char*>, 17> CAUSE_KEYS{{
    {EngineCause::published, "published"},
    {EngineCause::login_done, "login_done"},
    {EngineCause::check_valid, "check_valid"},
    {EngineCause::check_invalid, "check_invalid"},
    {EngineCause::credentials_expired, "credentials_expired"},
    {EngineCause::arguments_refused, "arguments_refused"},
    {EngineCause::platform_rule, "platform_rule"},
    {EngineCause::failed, "failed"},
    {EngineCause::sms_wait, "sms_wait"},
    {EngineCause::timed_out, "timed_out"},
    {EngineCause::crashed, "crashed"},
    {EngineCause::start_failed, "start_failed"},
    {EngineCause::no_marker, "no_marker"},
    {EngineCause::unknown_exit, "unknown_exit"},
    {EngineCause::cancelled, "cancelled"},
    {EngineCause::interrupted, "interrupted"},
    {EngineCause::refused, "refused"},
}};

} // namespace

// A cause without a row becomes "unknown_exit", so it does not survive a round trip through
// cause_from_key.
QString cause_key(EngineCause cause) {
    for (const auto& [c, key] : CAUSE_KEYS)
        if (c == cause)
            return QLatin1String(key);
    return QStringLiteral("unknown_exit");
}

// The match is exact and case-sensitive; an unlisted or empty key gives nullopt, leaving the
// fallback to the caller.
std::optional<EngineCause> cause_from_key(const QString& key) {
    for (const auto& [c, text] : CAUSE_KEYS)
        if (key == QLatin1String(text))
            return c;
    return std::nullopt;
}

EngineResult::EngineResult(QString s, QString r, QString d)
    : state(std::move(s)), reason(std::move(r)), detail(std::move(d)) {
    // Reads the member, since `s` has been moved from. Success means published here, so other
    // kinds of success must set their own cause; states other than these two keep the cause's
    // initial value.
    if (states::item_from(state) == states::Item::success)
        cause = EngineCause::published;
    else if (states::item_from(state) == states::Item::failed)
        cause = EngineCause::failed;
}

} // namespace tarn::publish_adapter

namespace tarn::engine_texts {

namespace pa = publish_adapter;
using pa::EngineCause;
using pa::EngineResult;

namespace {

// ---- the table ----

const QString LOGIN_MARKER = QStringLiteral("login flow completed");
const QString UPLOAD_MARKER = QStringLiteral("upload submitted");
const QString VALID = QStringLiteral("valid");
const QString INVALID = QStringLiteral("invalid");

struct Wording {
    const char16_t* text;
    Qt::CaseSensitivity cs;
};

// The engine's wordings of a missing or expired login: the CLI's English pre-check and the
// platforms' Chinese texts.
const Wording EXPIRED[] = {
    {u"cookie is missing or expired", Qt::CaseInsensitive},
    {u"cookie文件已失效", Qt::CaseSensitive},
    {u"cookie文件不存在", Qt::CaseSensitive},
    {u"cookie 已失效", Qt::CaseSensitive},
};

// Refusals raised inside a run by a rule of the platform (抖音 image notes, 小红书 tags).
const char16_t* const PLATFORM_RULES[] = {
    u"标题不能超过",
    u"正文不能超过",
    u"最多只支持上传",
    u"标签最多",
};

// argparse's usage text starts "usage: sau <platform> <action> …".
const char16_t* const USAGE_TEXT = u"usage: sau";
const char16_t* const SKIP_TEXT = u"跳过";
const char16_t* const SMS_WAIT_TEXT = u"等待验证码输入";
const char16_t* const SMS_DONE_TEXT = u"验证码处理完成";
// The part shared by the wait and done texts above, so one needle finds both.
const char16_t* const SMS_NEEDLE = u"验证码";

// Which optional step a skip line names; the first row whose text the line holds.
struct Step {
    const char16_t* text;
    const char16_t* step;
};
// Order matters: 声明 is contained in 自主声明 and must stay behind it, or the longer step would be
// reported under the shorter name. Several wordings map to one step (归集 to 合集, BGM to 配乐), so
// Facts::add lists it once.
const Step SKIP_STEPS[] = {
    {u"封面", u"封面"},     {u"合集", u"合集"}, {u"归集", u"合集"},         {u"音乐", u"配乐"},
    {u"配乐", u"配乐"},     {u"BGM", u"配乐"},  {u"自主声明", u"自主声明"}, {u"视频标注", u"视频标注"},
    {u"短标题", u"短标题"}, {u"商品", u"商品"}, {u"声明", u"声明"},
};

QStringView view(const char16_t* text) {
    return QStringView(text);
}

bool holds(QStringView line, const char16_t* text, Qt::CaseSensitivity cs = Qt::CaseSensitive) {
    return line.contains(view(text), cs);
}

// "valid" somewhere that is not the tail of "invalid".
bool holds_valid(QStringView line) {
    // In "invalid valid" the first hit is at 2 with "in" before it and is passed over; the second,
    // at 8, follows "d " and counts. A hit below 2 has no room for the prefix.
    for (qsizetype at = line.indexOf(VALID); at >= 0; at = line.indexOf(VALID, at + 1))
        if (at < 2 || line.mid(at - 2, 2) != QLatin1String("in"))
            return true;
    return false;
}

// 话题『T』 or 话题「T」 names its topic; a bare 话题 line does not.
QString topic_step(QStringView line) {
    const qsizetype at = line.indexOf(QStringView(u"话题"));
    for (const auto& [open, close] : {std::pair{u'『', u'』'}, std::pair{u'「', u'」'}}) {
        // The search starts at 话题, so brackets earlier in the line are ignored.
        const qsizetype from = line.indexOf(QChar(open), at);
        const qsizetype to = from < 0 ? -1 : line.indexOf(QChar(close), from + 1);
        // Empty brackets fail this test. For 话题『旅行』 the brackets are at 2 and 5, giving 话题「旅行」;
        // both bracket styles yield the same text, so duplicates are recognised.
        if (from >= 0 && to > from + 1)
            return QStringLiteral("话题「%1」").arg(line.mid(from + 1, to - from - 1));
    }
    return QStringLiteral("话题");
}

// Topics are tested before the table, so a line that names both 话题 and 封面 is reported as a topic.
QString skipped_step(QStringView line) {
    if (holds(line, u"话题"))
        return topic_step(line);
    for (const Step& s : SKIP_STEPS)
        if (holds(line, s.text))
            return QString::fromUtf16(s.step);
    return QStringLiteral("其他可选步骤");
}

// The skip word alone is not enough; the line must also carry one of these two log levels.
bool is_skip_line(QStringView line) {
    return holds(line, SKIP_TEXT) && (holds(line, u"WARNING") || holds(line, u"INFO"));
}

std::vector<Needle> make_needles(RunKind kind, Stream stream) {
    std::vector<Needle> out;
    if (stream == Stream::out) {
        switch (kind) {
        case RunKind::login:
            out.push_back({LOGIN_MARKER});
            break;
        case RunKind::check:
            out.push_back({VALID}); // also finds "invalid"
            break;
        case RunKind::publish:
            out.push_back({UPLOAD_MARKER});
            break;
        }
    }
    // Skip and SMS lines are classified on either stream, so both streams need these needles.
    out.push_back({QString::fromUtf16(SKIP_TEXT)});
    out.push_back({QString::fromUtf16(SMS_NEEDLE)});
    if (stream == Stream::err) {
        for (const Wording& w : EXPIRED)
            out.push_back({QString::fromUtf16(w.text), w.cs});
        for (const char16_t* rule : PLATFORM_RULES)
            out.push_back({QString::fromUtf16(rule)});
        out.push_back({QString::fromUtf16(USAGE_TEXT)});
    }
    return out;
}

// The two groups are independent, so one text can set both bits; decide settles which one wins.
unsigned wording_facts(QStringView line) {
    unsigned facts = 0;
    for (const Wording& w : EXPIRED)
        if (holds(line, w.text, w.cs)) {
            facts |= expired;
            break;
        }
    for (const char16_t* rule : PLATFORM_RULES)
        if (holds(line, rule)) {
            facts |= platform_rule;
            break;
        }
    return facts;
}

} // namespace

// Result markers count only on standard output, and the expiry, rule and usage wordings only on
// the error stream.
LineFacts classify_line(QStringView line, Stream stream) {
    LineFacts out;
    if (stream == Stream::out) {
        if (line.contains(LOGIN_MARKER))
            out.facts |= login_marker;
        if (line.contains(UPLOAD_MARKER))
            out.facts |= upload_marker;
        if (line.contains(INVALID))
            out.facts |= invalid_marker;
        if (holds_valid(line))
            out.facts |= valid_marker;
    } else {
        out.facts |= wording_facts(line);
        if (holds(line, USAGE_TEXT))
            out.facts |= usage;
    }
    if (is_skip_line(line)) {
        out.facts |= skipped;
        out.step = skipped_step(line);
    }
    if (holds(line, SMS_WAIT_TEXT))
        out.facts |= sms_wait;
    if (holds(line, SMS_DONE_TEXT))
        out.facts |= sms_done;
    return out;
}

const std::vector<Needle>& needles(RunKind kind, Stream stream) {
    // Built once on first use, so the returned reference stays valid. The rows are indexed by the
    // numeric value of RunKind without a check and must follow its order: login, check, publish.
    static const std::vector<Needle> table[3][2] = {
        {make_needles(RunKind::login, Stream::out), make_needles(RunKind::login, Stream::err)},
        {make_needles(RunKind::check, Stream::out), make_needles(RunKind::check, Stream::err)},
        {make_needles(RunKind::publish, Stream::out), make_needles(RunKind::publish, Stream::err)},
    };
    return table[int(kind)][stream == Stream::out ? 0 : 1];
}

void Facts::add(const LineFacts& line, Stream stream) {
    (stream == Stream::out ? out : err) |= line.facts;
    // Qualified because the member list `skipped` hides the enumerator here. Steps keep the order
    // in which they were first seen.
    if ((line.facts & Fact::skipped) && !skipped.contains(line.step))
        skipped << line.step;
    if (line.facts & sms_wait)
        sms_waiting = true;
    // Tested after the wait, so a line holding both texts ends as not waiting.
    if (line.facts & sms_done)
        sms_waiting = false;
}

// Only the `out` bits of the first argument and the `err` bits of the second survive, so swapped
// arguments would lose the markers.
Facts combine(const Facts& out_stream, const Facts& err_stream) {
    Facts all = out_stream;
    all.err = err_stream.err;
    for (const QString& step : err_stream.skipped)
        if (!all.skipped.contains(step))
            all.skipped << step;
    all.sms_waiting = all.sms_waiting || err_stream.sms_waiting;
    return all;
}

// Steps 封面 and 合集 give 已发布；未设置：封面、合集.
QString partial_note(const QStringList& steps) {
    return QStringLiteral("已发布；未设置：%1").arg(steps.join(QStringLiteral("、")));
}

// Only the expiry wordings are replaced; other text, platform rules included, reaches the operator
// unchanged.
QString humanize_publish_error(const QString& detail) {
    if (wording_facts(detail) & expired)
        return QStringLiteral("登录凭据失效或不存在，请重新登录该账号后再发布");
    if (!detail.isEmpty())
        return detail;
    return QStringLiteral("发布失败");
}

// Success needs exit code 0 and the marker of the run's kind. Whatever the output does not prove
// ends as unknown, not failed.
EngineResult decide(RunKind kind, int exit_code, const Facts& facts, const QString& out_last,
                    const QString& err_last) {
    // The last error line is preferred; standard output only fills in when there is none.
    const QString detail = err_last.isEmpty() ? out_last : err_last;
    const EngineCause unconfirmed = exit_code == 0 ? EngineCause::no_marker : EngineCause::unknown_exit;
    switch (kind) {
    case RunKind::login:
        if (exit_code == 0 && (facts.out & login_marker))
            return EngineResult::success(QStringLiteral("登录成功，账号凭据已保存"), EngineCause::login_done);
        if (exit_code == 1)
            return EngineResult::failed(detail.isEmpty() ? QStringLiteral("登录失败") : detail, {},
                                        (facts.err | wording_facts(detail)) & expired
                                            ? EngineCause::credentials_expired
                                            : EngineCause::failed);
        return EngineResult::unknown(QStringLiteral("引擎返回码 %1").arg(exit_code), detail, unconfirmed);
    case RunKind::check:
        if (exit_code == 0 && (facts.out & valid_marker))
            return EngineResult::success(QStringLiteral("账号凭据有效"), EngineCause::check_valid);
        // With exit code 1 but no "invalid" the check itself may have broken, so the account's
        // state stays unknown.
        if (exit_code == 1 && (facts.out & invalid_marker))
            return EngineResult::failed(QStringLiteral("登录凭据失效或不存在，需重新登录"), {},
                                        EngineCause::check_invalid);
        return EngineResult::unknown(QStringLiteral("无法确认账号状态（返回码 %1）").arg(exit_code), detail,
                                     unconfirmed);
    case RunKind::publish:
        break;
    }
    if (exit_code == 0) {
        if (!(facts.out & upload_marker))
            return EngineResult::unknown(QStringLiteral("引擎未返回完成标记，无法确认发布结果"), detail,
                                         EngineCause::no_marker);
        EngineResult result = EngineResult::success(QStringLiteral("发布流程已完成"));
        // Skipped optional steps leave the run a success and only change its reason.
        if (!facts.skipped.isEmpty()) {
            result.skipped = facts.skipped;
            result.reason = partial_note(facts.skipped);
        }
        return result;
    }
    if (exit_code == 1) {
        // The detail is tested again because it may come from standard output, where classify_line
        // does not look for these wordings.
        const unsigned said = facts.err | wording_facts(detail);
        // Expiry wins over a platform rule. The fixed wording yields the login advice even when
        // the last line says something else, which stays in the detail.
        if (said & expired)
            return EngineResult::failed(
                humanize_publish_error(QStringLiteral("cookie is missing or expired")), detail,
                EngineCause::credentials_expired);
        return EngineResult::failed(humanize_publish_error(detail), detail,
                                    (said & platform_rule) ? EngineCause::platform_rule
                                                           : EngineCause::failed);
    }
    // argparse refused the command line before anything started: certainly not published.
    if (exit_code == 2 && (facts.err & usage) && !err_last.isEmpty())
        return EngineResult::failed(QStringLiteral("发布引擎拒绝了本次参数：%1").arg(err_last), err_last,
                                    EngineCause::arguments_refused);
    // Reached by the remaining codes, for example 2 without a usage text: the post may or may not
    // be online.
    return EngineResult::unknown(QStringLiteral("发布结果未知（返回码 %1）").arg(exit_code), detail,
                                 EngineCause::unknown_exit);
}

} // namespace tarn::engine_texts
