#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace ferrylo::util {

// The program's one error type. Its text is what the user sees after "Ferrylo CLI error: ".
class StorageError {
 public:
  enum class Kind { Io, Db, Json, Message };

  StorageError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static StorageError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // An operating-system error by its number, with the system's description.
  static StorageError io_errno(int err);
  static StorageError io(const std::error_code& ec);
  static StorageError db(std::string text) { return {Kind::Db, std::move(text)}; }
  static StorageError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static StorageError message(std::string text) { return {Kind::Message, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool operator==(const StorageError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, StorageError>;
using Status = Result<void>;

inline std::unexpected<StorageError> fail(StorageError e) {
  return std::unexpected(std::move(e));
}
inline std::unexpected<StorageError> fail_message(std::string text) {
  return std::unexpected(StorageError::message(std::move(text)));
}
inline std::unexpected<StorageError> fail_errno(int err) {
  return std::unexpected(StorageError::io_errno(err));
}

// Display text of an error (the wrapped error's own text, or the message).
inline const std::string& fmt_storage_error(const StorageError& e) {
  return e.text();
}

}  // namespace ferrylo::util

namespace ferrylo {
using util::Result;
using util::Status;
using util::StorageError;
}  // namespace ferrylo

// Propagates the error of an expression returning Result<T>, else yields its value.
#define FERRYLO_TRY_CONCAT_(a, b) a##b
#define FERRYLO_TRY_NAME_(line) FERRYLO_TRY_CONCAT_(ferrylo_try_, line)
#define TRY_ASSIGN_IMPL_(tmp, lhs, expr)                    \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL_(FERRYLO_TRY_NAME_(__LINE__), lhs, expr)
#define TRY_STATUS(expr)                                                                      \
  do {                                                                                        \
    auto ferrylo_try_status_ = (expr);                                                        \
    if (!ferrylo_try_status_) return std::unexpected(std::move(ferrylo_try_status_).error()); \
  } while (0)
