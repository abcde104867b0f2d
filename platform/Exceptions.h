#pragma once

#include <stdexcept>
#include <string>

namespace tessary {

// Base of every exception the library raises; Message() is the text shown to the user.
class Exception : public std::runtime_error {
  public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// An index or count outside a list's range, or a rejected list operation.
class EListError : public Exception {
  public:
    using Exception::Exception;
};

// A stream operation that could not be carried out.
class EStreamError : public Exception {
  public:
    using Exception::Exception;
};

// A file that could not be opened or created; ErrorCode() is the errno value.
class EFOpenError : public EStreamError {
  public:
    EFOpenError(const std::string& message, int errorCode)
        : EStreamError(message), errorCode_(errorCode) {}
    int ErrorCode() const { return errorCode_; }

  private:
    int errorCode_;
};

// A read or write that moved fewer bytes than asked for.
class EReadError : public EStreamError {
  public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
  public:
    using EStreamError::EStreamError;
};

// Assign between two objects that do not know each other.
class EConvertError : public Exception {
  public:
    using Exception::Exception;
};

}  // namespace tessary
