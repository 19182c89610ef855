// Error: the outcome of an operation that can fail. Empty on success, a message otherwise.
//
// Errors are values: operations return one, callers log it and give the operation up. No
// exception is thrown through a worker loop. An empty Error costs one empty std::string.
#pragma once

#include <string>
#include <string_view>
#include <utility>

class Error {
 public:
  Error() = default;  // success
  static Error msg(std::string text) { return Error(std::move(text)); }
  // "context: reason" where reason is the system's description of errnum.
  static Error from_errno(std::string_view context, int errnum);

  bool ok() const { return !failed_; }
  explicit operator bool() const { return failed_; }  // true when this is a failure
  const std::string& text() const { return text_; }

 private:
  explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
  std::string text_;
  bool failed_ = false;
};
