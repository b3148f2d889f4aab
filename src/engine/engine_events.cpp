#include "engine/engine_events.h"

#include "engine/publish_adapter.h"

#include <QByteArrayView>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace tarn::engine_events {

namespace {

const QString SMS_WAIT = QStringLiteral("等待验证码输入");
const QString SMS_FILE = QStringLiteral("写入文件");
const QString SMS_ECHO = QStringLiteral("已获取验证码，准备填入");
const QString SMS_DONE = QStringLiteral("验证码处理完成");
const QString QR_REMOVED = QStringLiteral("临时二维码文件已清理");
const QString QR_TOKEN = QStringLiteral("_login_qrcode_");

const QByteArray& echo_bytes() {
    static const QByteArray bytes = SMS_ECHO.toUtf8();
    return bytes;
}

constexpr QByteArrayView FULLWIDTH_COLON("\xef\xbc\x9a");

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseSensitive;
#endif

// The text after a label: the colon (either width) and blanks the engine puts there go.
QString after_separator(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(':') || text[i] == QChar(0xFF1A) || text[i].isSpace()))
        ++i;
    return text.mid(i).trimmed();
}

QString unquoted(QString path) {
    path = path.trimmed();
    if (path.size() >= 2 && (path.front() == QLatin1Char('"') || path.front() == QLatin1Char('\'')) &&
        path.back() == path.front())
        path = path.mid(1, path.size() - 2);
    return path;
}

qsizetype first_line_end(QByteArrayView data, qsizetype from) {
    const qsizetype lf = data.indexOf('\n', from);
    const qsizetype cr = data.indexOf('\r', from);
    if (lf < 0)
        return cr;
    return cr < 0 ? lf : std::min(lf, cr);
}

} // namespace

std::optional<QString> sms_wait_file(const QString& line) {
    const qsizetype wait = line.indexOf(SMS_WAIT);
    if (wait < 0)
        return std::nullopt;
    const qsizetype file = line.indexOf(SMS_FILE, wait);
    if (file < 0)
        return std::nullopt;
    const QString path = unquoted(after_separator(line.mid(file + SMS_FILE.size())));
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

bool is_sms_code_echo(const QString& line) {
    return line.contains(SMS_ECHO);
}

bool is_sms_done(const QString& line) {
    return line.contains(SMS_DONE);
}

std::optional<QString> qr_saved_path(const QString& line) {
    if (line.contains(QR_REMOVED))
        return std::nullopt;
    const qsizetype token = line.indexOf(QR_TOKEN);
    if (token < 0)
        return std::nullopt;
    qsizetype end = line.indexOf(QLatin1String(".png"), token, Qt::CaseInsensitive);
    if (end < 0)
        return std::nullopt;
    end += 4;
    // The path begins after the label's colon ("已保存到: ", "已生成："); a drive letter's colon
    // has no blank behind it.
    qsizetype start = 0;
    if (const qsizetype wide = line.lastIndexOf(QChar(0xFF1A), token); wide >= 0)
        start = wide + 1;
    if (const qsizetype narrow = line.lastIndexOf(QLatin1String(": "), token); narrow >= 0)
        start = std::max(start, narrow + 2);
    if (start == 0)
        start = line.lastIndexOf(QLatin1Char(' '), token) + 1;
    const QString path = unquoted(line.mid(start, end - start));
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

std::optional<QString> qr_removed_path(const QString& line) {
    const qsizetype at = line.indexOf(QR_REMOVED);
    if (at < 0)
        return std::nullopt;
    const QString path = unquoted(after_separator(line.mid(at + QR_REMOVED.size())));
    return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

// ---------------------------------------------------------------------------------------------

QByteArray CodeMask::feed(const QByteArray& bytes) {
    const QByteArray& echo = echo_bytes();
    const QByteArray data = _held.isEmpty() ? bytes : _held + bytes;
    _held.clear();
    const QByteArrayView view(data);
    const qsizetype n = view.size();
    QByteArray out;
    qsizetype pos = 0;
    while (pos < n) {
        if (_masking) {
            const qsizetype end = first_line_end(view, pos);
            const qsizetype stop = end < 0 ? n : end;
            if (!_overflow) {
                _span.append(view.sliced(pos, stop - pos));
                if (_span.size() > MAX_HELD) {
                    _span.truncate(MAX_HELD);
                    _overflow = true;
                }
            }
            pos = stop;
            if (end < 0)
                break;
            out += _mask_span(_span);
            _span.clear();
            _masking = false;
            _overflow = false;
            continue;
        }
        const qsizetype at = view.indexOf(QByteArrayView(echo), pos);
        if (at < 0) {
            // A tail that begins the echo's words may become the echo with the next piece.
            qsizetype keep = 0;
            for (qsizetype k = std::min<qsizetype>(echo.size() - 1, n - pos); k > 0; --k)
                if (QByteArrayView(echo).startsWith(view.sliced(n - k))) {
                    keep = k;
                    break;
                }
            if (out.isEmpty() && pos == 0 && keep == 0)
                return data; // the common case: nothing to mask, no copy
            out += view.sliced(pos, n - keep - pos);
            _held = data.right(keep);
            break;
        }
        out += view.sliced(pos, at + echo.size() - pos);
        pos = at + echo.size();
        _masking = true;
    }
    return out;
}

QByteArray CodeMask::finish() {
    QByteArray out;
    if (_masking)
        out = _mask_span(_span);
    else
        out = _held;
    _held.clear();
    _span.clear();
    _masking = false;
    _overflow = false;
    return out;
}

QByteArray CodeMask::_mask_span(const QByteArray& span) const {
    // The separator before the code stays, so the line reads as the engine wrote it.
    qsizetype i = 0;
    while (i < span.size()) {
        if (span[i] == ':' || span[i] == ' ' || span[i] == '\t') {
            ++i;
        } else if (QByteArrayView(span).sliced(i).startsWith(FULLWIDTH_COLON)) {
            i += FULLWIDTH_COLON.size();
        } else {
            break;
        }
    }
    QByteArray out = span.left(i) + MASKED_CODE;
    for (qsizetype j = i; j < span.size(); ++j) {
        if (span[j] != '\x1b' || j + 1 >= span.size() || span[j + 1] != '[')
            continue;
        qsizetype k = j + 2;
        while (k < span.size() && ((span[k] >= '0' && span[k] <= '9') || span[k] == ';'))
            ++k;
        if (k < span.size() && span[k] == 'm') {
            out += span.mid(j, k + 1 - j);
            j = k;
        }
    }
    return out;
}

QByteArray mask_sms_code(const QByteArray& bytes) {
    CodeMask mask;
    QByteArray out = mask.feed(bytes);
    return out + mask.finish();
}

// ---------------------------------------------------------------------------------------------

const QStringList& announcing_keys() {
    static const QStringList keys{QStringLiteral("验证码"), QR_TOKEN};
    return keys;
}

// ---------------------------------------------------------------------------------------------

QString resolve_engine_path(const QString& named) {
    QString path = QDir::fromNativeSeparators(unquoted(named));
    if (QDir::isRelativePath(path))
        path = QDir(publish_adapter::get_sau_root()).absoluteFilePath(path);
    return QDir::cleanPath(path);
}

bool lies_inside(const QString& path, const QString& folder) {
    QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return false;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    const QFileInfo info(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    QString canonical;
    if (info.exists()) {
        canonical = info.canonicalFilePath();
    } else if (!info.isSymLink()) {
        const QString dir = info.absoluteDir().canonicalPath();
        if (!dir.isEmpty())
            canonical = QDir(dir).filePath(info.fileName());
    }
    return !canonical.isEmpty() && canonical.startsWith(root, PATH_CASE);
}

bool is_login_qr_image(const QString& path, const QString& platform, const QString& account) {
    const QString name = QFileInfo(path).fileName();
    const QString prefix = platform + QLatin1Char('_') + account + QR_TOKEN;
    return name.size() > prefix.size() + 4 && name.startsWith(prefix, PATH_CASE) &&
           name.endsWith(QLatin1String(".png"), Qt::CaseInsensitive);
}

QString check_sms_code(const QString& code) {
    const QString text = code.trimmed();
    if (text.isEmpty())
        return QStringLiteral("请输入短信验证码");
    if (text.size() > 16)
        return QStringLiteral("验证码过长：最多 16 位");
    for (const QChar c : text)
        if (c.unicode() >= 128 || !c.isLetterOrNumber())
            return QStringLiteral("验证码只能包含数字或字母");
    return {};
}

} // namespace tarn::engine_events
