#include "lib/env.h"

#include <cstdlib>

#include "lib/strings.h"

namespace vt::env {

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

std::optional<std::string> get_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::string> get_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool switch_on(const char* name) { return get_utf8(name).has_value(); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> get_u64(const char* name) {
  auto v = get_utf8(name);
  if (!v) return std::nullopt;
  return parse_u64(*v);
}

ScopedVar::ScopedVar(const char* name) : name_(name), saved_(get_utf8(name)) {}

ScopedVar::~ScopedVar() {
  if (saved_) {
    ::setenv(name_, saved_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

void ScopedVar::set(const char* value) { ::setenv(name_, value, 1); }
void ScopedVar::unset() { ::unsetenv(name_); }

}  // namespace vt::env
