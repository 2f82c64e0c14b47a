// Every environment-variable read of the system goes through here.
//
// A switch is on when the variable is present with a valid UTF-8 value (any
// value, also empty). Numbers are unsigned decimals with one optional leading
// "+"; anything else (spaces, signs, overflow) counts as unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vt::env {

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

}  // namespace vt::env
