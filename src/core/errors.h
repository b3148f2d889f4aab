#pragma once

#include <QString>
#include <exception>
#include <string>

namespace tarn {

// Base of the errors whose message is shown to the user unchanged.
class UserError : public std::exception {
public:
    explicit UserError(QString message) : _message(std::move(message)), _utf8(_message.toStdString()) {}
    const QString& message() const noexcept { return _message; }
    const char* what() const noexcept override { return _utf8.c_str(); }

private:
    QString _message;
    std::string _utf8;
};

class AccountError final : public UserError {
public:
    using UserError::UserError;
};

class ContentError final : public UserError {
public:
    using UserError::UserError;
};

class PublishError final : public UserError {
public:
    using UserError::UserError;
};

} // namespace tarn
