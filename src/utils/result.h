#pragma once
// Errors with causes, and the value-or-error result every operation returns.
//
// An Error carries its own message, an optional cause (another Error), an
// optional OS error code and an optional typed detail. Text() gives
// "message: cause text" the way the rest of the program prints errors;
// the chain stays inspectable with IsNotExist, HasCode and As<T>.

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlemo {

// Base of typed error details that callers may branch on (errors.As).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // An OS failure: the text is "<message>: <strerror>" like other wrapped errors.
  static Error FromErrno(const std::string& message, int err);
  static Error FromCode(const std::string& message, std::error_code code);
  // An error whose text is exactly the OS's text for `err`.
  static Error Errno(int err);

  template <class D>
  static Error WithDetail(std::string message, std::shared_ptr<const D> detail) {
    Error e(std::move(message));
    e.detail_ = std::move(detail);
    return e;
  }

  // The whole text: own message, then ": " and the cause's text.
  std::string Text() const;
  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  std::error_code Code() const { return code_; }
  const ErrorDetail* Detail() const { return detail_.get(); }

  // Walks this error and its causes; the first link for which f returns true wins.
  template <class F>
  const Error* Find(F&& f) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (f(*e)) return e;
    }
    return nullptr;
  }

  // The first detail of type D in the chain, or null.
  template <class D>
  const D* As() const {
    const D* found = nullptr;
    Find([&](const Error& e) {
      found = dynamic_cast<const D*>(e.Detail());
      return found != nullptr;
    });
    return found;
  }

  friend Error Wrap(std::string message, Error cause);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// "message: cause", with the cause kept inspectable.
Error Wrap(std::string message, Error cause);

// Whether any link of the chain carries the OS code `err` (generic category).
bool HasErrno(const Error& e, int err);
inline bool IsNotExist(const Error& e) { return HasErrno(e, ENOENT); }
inline bool IsExist(const Error& e) { return HasErrno(e, EEXIST); }
inline bool IsPermission(const Error& e) { return HasErrno(e, EACCES) || HasErrno(e, EPERM); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}   // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace brindlemo

// Propagates an error from an expression that yields a Result or Status.
#define BR_TRY(expr)                                   \
  do {                                                 \
    auto br_try_result_ = (expr);                      \
    if (!br_try_result_.ok()) return br_try_result_.error(); \
  } while (0)
