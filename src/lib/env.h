// Every environment-variable read of the system goes through here.
//
// A switch is on when the variable is present with a valid UTF-8 value (any
// value, also empty). Numbers are unsigned decimals with one optional leading
// "+"; anything else (spaces, signs, overflow) counts as unset.
//
// The reads see a snapshot of the environment, not the live one: a Python
// thread may set or delete variables while native work runs without the
// interpreter lock, and the C library's environment is not safe to read
// meanwhile (a set can reallocate it under a reader). The bindings take a
// new snapshot with the lock held at the start of every call (`refresh`);
// everything the call reads after that, on any thread, and the environment
// of every worker process it starts, come from it. Until a snapshot is
// installed (the C++ units, a worker host) reads go to the live
// environment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::env {

// A copy of the environment: "NAME=value" strings, in the C library's order.
class Snapshot {
 public:
  // Copies the live environment; the caller makes sure nothing changes it
  // meanwhile (the interpreter lock).
  static Snapshot capture();
  // The value's bytes, or null when the variable is absent.
  const char* find(std::string_view name) const;
  const std::vector<std::string>& strings() const { return vars_; }

 private:
  std::vector<std::string> vars_;
};

// Installs a new snapshot of the live environment as what every read sees.
void refresh();
// The installed snapshot; a fresh capture when none was installed yet.
std::shared_ptr<const Snapshot> current();

// The value when the variable is set and valid UTF-8; nothing otherwise.
std::optional<std::string> get_utf8(const char* name);
// The value's bytes when the variable is set, UTF-8 or not (paths).
std::optional<std::string> get_raw(const char* name);
// True when the variable is present with a valid UTF-8 value.
bool switch_on(const char* name);
// "+"? digits, no overflow; nothing for any other text.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// parse_u64 of the variable's UTF-8 value.
std::optional<std::uint64_t> get_u64(const char* name);
// True when the bytes form valid UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// Saves a variable on construction (absent if unset or not UTF-8) and
// restores it in the destructor: every path after the change restores it.
// Each change is also taken into the installed snapshot, if any.
class ScopedVar {
 public:
  explicit ScopedVar(const char* name);
  ~ScopedVar();
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;
  void set(const char* value);
  void unset();

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Sets a variable to `value` (nullptr: removes it) for the holder's life;
// holders on the threads of the process share one saved value: the first
// saves what was there, each applies its own change, the last restores the
// saved value. Calls that each saved and restored on their own left their
// change behind when their lifetimes interleaved.
class SharedSet {
 public:
  SharedSet(const char* name, const char* value);
  ~SharedSet();
  SharedSet(const SharedSet&) = delete;
  SharedSet& operator=(const SharedSet&) = delete;

 private:
  const char* name_;
};

}  // namespace vt::env
