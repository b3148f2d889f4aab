#pragma once

// One vocabulary for the failures a user may be shown: a slot, a timer or a process handler
// catches `tarn::Error` and shows `user_text()`; nothing of this kind may leave it.

#include <QString>
#include <exception>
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

} // namespace tarn
