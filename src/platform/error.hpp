// Error: the outcome of an operation that can fail. Empty on success, a message otherwise.
//
// Errors are values: operations return one, callers log it and give the operation up. No
// exception is thrown through a worker loop. An empty Error costs one empty std::string.
//
// The type is [[nodiscard]], so a dropped error does not compile, and it has no truth test:
// callers ask ok(), which reads the same way at every call site. An error that comes from a
// system call keeps its errno (sys_errno()), so callers branch on the number, never on text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error msg(std::string text) { return Error(std::move(text), 0); }
  // "context: reason" where reason is the system's description of errnum.
  static Error from_errno(std::string_view context, int errnum);

  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }
  // The errno behind a failed system call; 0 on success and for errors of other origin.
  int sys_errno() const { return errno_; }

 private:
  Error(std::string text, int errnum) : text_(std::move(text)), errno_(errnum), failed_(true) {}
  std::string text_;
  int errno_ = 0;
  bool failed_ = false;
};
