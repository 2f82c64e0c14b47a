// Error values of the core: an error is a cause plus outer context layers.
//
// Expected failures travel as values (`Result<T>`); broken invariants throw
// `InternalFault` through VT_CHECK and are turned into the module's fault
// exception at the Python boundary only.
//
//   if (auto r = read_lines(path); !r) return std::move(r).error().context("reading corpus");
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vt {

class Error {
 public:
  explicit Error(std::string cause) { layers_.push_back(std::move(cause)); }
  // "<strerror text> (os error N)", the form every system failure is reported in.
  static Error os(int err);
  // Adds an outer layer; the message then reads "outer: ...: cause".
  Error context(std::string outer) && {
    layers_.push_back(std::move(outer));
    return std::move(*this);
  }
  // Every layer from the outermost inwards, joined by ": ".
  std::string message() const;
  // Adds a note kept beside the message, not in it (the path an error is
  // about): callers compare messages, people read the notes. At the Python
  // boundary each becomes an exception note (__notes__).
  Error note(std::string text) && {
    notes_.push_back(std::move(text));
    return std::move(*this);
  }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  std::vector<std::string> layers_;  // cause first
  std::vector<std::string> notes_;   // in the order added
};

// A T or an Error. Result<void> carries only success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() { return std::get<0>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), ok_(false) {}
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_{""};
  bool ok_ = true;
};

using Status = Result<void>;

// A broken invariant: never an expected outcome, never shown as ValueError.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void fail_check(const char* what, const char* file, int line);

}  // namespace vt

#define VT_CHECK(cond)                                                   \
  do {                                                                   \
    if (!(cond)) [[unlikely]] ::vt::fail_check(#cond, __FILE__, __LINE__); \
  } while (0)
