#pragma once

// One vocabulary for the failures a user may be shown: a slot, a timer or a process handler
// catches `tarn::Error` and shows `user_text()`; nothing of this kind may leave it. What is
// refused as a normal outcome (nothing was done, and the text says why) is not thrown: it comes
// back as a `Refusable`.

#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace tarn {

class Error : public std::exception {
public:
    explicit Error(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {}
    const QString& message() const noexcept { return _message; }
    const char* what() const noexcept override { return _utf8.c_str(); }
    // The text for a message box; the message itself for the domain refusals.
    virtual QString user_text() const { return _message; }

private:
    QString _message;
    std::string _utf8;
};

class AccountError final : public Error {
public:
    using Error::Error;
};

class ContentError final : public Error {
public:
    using Error::Error;
};

class PublishError final : public Error {
public:
    using Error::Error;
};

// An SQLite error passed on unchanged: SQLite's own message and the primary and extended result
// codes. Its user text says in Chinese what the user can do about it.
class DbError final : public Error {
public:
    DbError(const QString& message, int extended_code) : Error(message), _extended(extended_code) {}
    int code() const noexcept { return _extended & 0xff; }
    int extended_code() const noexcept { return _extended; }
    bool is_constraint() const noexcept;
    bool is_foreign_key() const noexcept;
    // Another connection holds the lock past the busy time-out.
    bool is_busy() const noexcept;
    QString user_text() const override;

private:
    int _extended;
};

// A file-system operation that failed; the message names the path and the system's reason.
class FsError final : public Error {
public:
    using Error::Error;
};

// Older name of the base, kept for code written before the vocabulary was one.
using UserError = Error;

// The text of any exception for a log line or a notice: an Error's message (its what() is that
// message), else what the standard library says.
inline QString error_text(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// A value, or the refusal in its place: `refusal` is empty exactly when `value` is there.
// (An `expected` of our own; its two fields also read as a pair: `auto [command, why] = …`.)
template <class T> struct Refusable {
    std::optional<T> value;
    QString refusal;

    static Refusable refused(QString why) { return {std::nullopt, std::move(why)}; }
    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
    bool operator==(const Refusable&) const = default;
};

// Done, or refused with the reason.
template <> struct Refusable<void> {
    bool ok = true;
    QString refusal;

    static Refusable refused(QString why) { return {false, std::move(why)}; }
    explicit operator bool() const { return ok; }
    bool operator==(const Refusable&) const = default;
};

} // namespace tarn
