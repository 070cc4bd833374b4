// Result.h - the one way our own code reports failure.
// A value or a TError, and KM_TRY to pass it on.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>

// Inside our own code, every operation that can fail returns a TResult: either its value or a
// TError that says what kind of thing went wrong and names the thing (a file, a line and column,
// a value's name, an argument). KM_TRY(expression) hands an error on to the caller and yields
// the value otherwise. The C interface of the driver never shows these: it reports exactly what
// its Parts say (status words, null RTD, false).
namespace Platform {

enum class TErrorKind {
  Invalid,   // an argument or a value that is not acceptable
  Format,    // text or bytes that do not read as what they should be
  Limit,     // too large, too deep, too many
  NotFound,  // a file, a name or a peer that is not there
  Refused,   // there, but not ours to use: owner, mode, peer credentials
  Busy,      // held by somebody else: a lock, a served directory
  Io,        // the system refused an operation on a file, a socket or memory
  Resource,  // out of memory, threads or descriptors
  Protocol,  // a peer that did not answer as it must
  Timeout,   // a peer that did not answer in time
};

struct TError {
  TErrorKind Kind = TErrorKind::Invalid;
  std::string Message;  // names what was wrong: "registry.reg: not a regular file"
  std::string File;     // where the error lies, when it is in a file ("" when not)
  int Line = 0;         // 1-based; 0 when not about one line
  int Column = 0;       // 1-based, in bytes; 0 when not about one column

  TError() = default;
  TError(TErrorKind kind, std::string message) : Kind(kind), Message(std::move(message)) {}

  // An error of the system: "what: <strerror(errorNumber)>".
  static TError FromErrno(TErrorKind kind, const std::string& what, int errorNumber) {
    return TError(kind, what + ": " + std::strerror(errorNumber));
  }

  // The same error at a place in a file.
  TError At(std::string file, int line = 0, int column = 0) && {
    File = std::move(file);
    Line = line;
    Column = column;
    return std::move(*this);
  }

  // "file:line:column: message", leaving out the parts that are not known.
  std::string Describe() const {
    std::string text;
    if (!File.empty()) text += File + ":";
    if (Line > 0) text += std::to_string(Line) + ":";
    if (Line > 0 && Column > 0) text += std::to_string(Column) + ":";
    if (!text.empty()) text += " ";
    return text + Message;
  }
};

template <typename T>
class [[nodiscard]] TResult {
public:
  TResult(T value) : FState(std::in_place_index<0>, std::move(value)) {}
  TResult(TError error) : FState(std::in_place_index<1>, std::move(error)) {}

  bool HasValue() const { return FState.index() == 0; }
  explicit operator bool() const { return HasValue(); }

  T& Value() & { return std::get<0>(FState); }
  const T& Value() const& { return std::get<0>(FState); }
  T&& Value() && { return std::get<0>(std::move(FState)); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }

  const TError& Error() const& { return std::get<1>(FState); }
  TError&& Error() && { return std::get<1>(std::move(FState)); }

private:
  std::variant<T, TError> FState;
};

// Success is the common case and costs one null pointer: the error is made only on failure.
template <>
class [[nodiscard]] TResult<void> {
public:
  TResult() = default;
  TResult(TError error) : FError(std::make_unique<TError>(std::move(error))) {}
  TResult(const TResult& other) : FError(other.FError ? std::make_unique<TError>(*other.FError) : nullptr) {}
  TResult(TResult&&) noexcept = default;
  TResult& operator=(const TResult& other) {
    if (this != &other) FError = other.FError ? std::make_unique<TError>(*other.FError) : nullptr;
    return *this;
  }
  TResult& operator=(TResult&&) noexcept = default;
  ~TResult() = default;

  bool HasValue() const { return FError == nullptr; }
  explicit operator bool() const { return HasValue(); }
  void Value() const {}

  // On success, an empty error (kind Invalid, no message), as a default-built one.
  const TError& Error() const& { return FError ? *FError : NoError(); }
  TError&& Error() && {
    if (!FError) FError = std::make_unique<TError>();
    return std::move(*FError);
  }

private:
  static const TError& NoError() {
    static const TError none;
    return none;
  }
  std::unique_ptr<TError> FError;
};

using TStatus = TResult<void>;

}  // namespace Platform

// Yields the value of a TResult expression, or returns its error from the enclosing function
// (whose result must be a TResult). A GNU statement expression, as GCC and Clang provide.
#define KM_TRY(expression)                                              \
  __extension__({                                                       \
    auto km_try_result_ = (expression);                                 \
    if (!km_try_result_) return std::move(km_try_result_).Error();      \
    std::move(km_try_result_).Value();                                  \
  })
