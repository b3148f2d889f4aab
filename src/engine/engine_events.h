#pragma once

// What single lines of the engine's log announce while a run goes on: an SMS code it waits for
// (and the file it polls), the code it read, the QR image it saved or removed. The recognisers
// take one line with its colour codes removed (the output's line splitter hands on those that hold
// an announcing key), and CodeMask keeps the code the engine echoes out of everything the
// application stores.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tarn::engine_events {

// "等待验证码输入；可在交互终端直接输入，或写入文件: <path>/verify_code.txt" → the path as written.
std::optional<QString> sms_wait_file(const QString& line);
// "已获取验证码，准备填入: <code>": the engine has read a code from the file.
bool is_sms_code_echo(const QString& line);
// "验证码处理完成，继续发布流程": the engine took the code and goes on.
bool is_sms_done(const QString& line);
// A QR image saved: any wording that ends in the path of a "*_login_qrcode_*.png".
std::optional<QString> qr_saved_path(const QString& line);
// "临时二维码文件已清理: <path>".
std::optional<QString> qr_removed_path(const QString& line);

// What the echo line becomes in every copy the application keeps.
inline constexpr const char* MASKED_CODE = "******";

// Replaces the code in the engine's echo line by MASKED_CODE, in a byte stream fed in arbitrary
// pieces. Only the bytes that may still turn into the echo (a tail that begins the echo's words,
// the rest of an echo line up to its end) are held back; everything else passes at once. Colour
// codes inside the masked part are kept, so a coloured log stays balanced. Idempotent.
class CodeMask {
public:
    QByteArray feed(const QByteArray& bytes);
    QByteArray finish();

    // Longest echo line part kept while waiting for its end; beyond it the rest of the line is dropped.
    static constexpr int MAX_HELD = 4096;

private:
    QByteArray _mask_span(const QByteArray& span) const;

    QByteArray _held; // a tail that may begin the echo's words
    QByteArray _span; // the masked part of the current echo line so far
    bool _masking = false;
    bool _overflow = false;
};

// The whole output with the code of every echo line masked, as CodeMask gives it in pieces.
QByteArray mask_sms_code(const QByteArray& bytes);

// Every line that can announce something above holds one of these ("验证码", the QR file's
// name); the output's one line splitter (engine_output::StreamSummary) hands on only such lines.
const QStringList& announcing_keys();

// A path the engine named, made absolute: a relative one is relative to the engine's working folder.
QString resolve_engine_path(const QString& named);
// Whether `path` (which need not exist, but whose folder must) lies inside `folder`, both
// taken with links resolved.
bool lies_inside(const QString& path, const QString& folder);
// Whether `path` names a login QR image of the engine ("<platform>_<account>_login_qrcode_*.png").
bool is_login_qr_image(const QString& path, const QString& platform, const QString& account);

// Empty when `code` can be handed to the engine, else why not (for the operator).
QString check_sms_code(const QString& code);

} // namespace tarn::engine_events
