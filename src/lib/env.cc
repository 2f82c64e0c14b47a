/*
 * Serves environment reads from an installed Snapshot when there is one, and from getenv
 * otherwise. One mutex guards the installed pointer. ScopedVar and SharedSet change the live
 * environment with setenv or unsetenv, then retake the snapshot if one is installed, so reads
 * follow their changes. SharedSet keeps a per-name holder count in a process-wide table, so only
 * the first holder saves and only the last one restores.
 */
#include "lib/env.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/strings.h"

extern char** environ;

namespace vt::env {
namespace {

std::mutex installed_mutex;
std::shared_ptr<const Snapshot> installed;  // guarded by installed_mutex

// Copies the shared_ptr under the lock; the caller's copy keeps that snapshot alive even if
// refresh replaces it.
std::shared_ptr<const Snapshot> installed_snapshot() {
  std::lock_guard<std::mutex> lock(installed_mutex);
  return installed;
}

// Re-takes the snapshot after our own change, when one is in use.
void retake_if_installed() {
  // With no snapshot installed, reads already see the live environment, so nothing needs retaking.
  if (installed_snapshot()) refresh();
}

}  // namespace

Snapshot Snapshot::capture() {
  Snapshot s;
  // A null environ gives an empty snapshot.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) s.vars_.emplace_back(*e);
  return s;
}

const char* Snapshot::find(std::string_view name) const {
  for (const std::string& v : vars_) {
    // A match needs the whole name followed by "=": "A" matches "A=1" but not "AB=1". The returned
    // pointer points into the snapshot's own string and stays valid while the snapshot lives.
    if (v.size() > name.size() && v[name.size()] == '=' && v.compare(0, name.size(), name) == 0)
      return v.c_str() + name.size() + 1;
  }
  return nullptr;
}

void refresh() {
  // The capture runs before the lock is taken, so readers are not blocked while the environment is
  // copied.
  auto snap = std::make_shared<const Snapshot>(Snapshot::capture());
  std::lock_guard<std::mutex> lock(installed_mutex);
  installed = std::move(snap);
}

std::shared_ptr<const Snapshot> current() {
  if (auto snap = installed_snapshot()) return snap;
  // This capture is returned but not installed, so later reads do not see it.
  return std::make_shared<const Snapshot>(Snapshot::capture());
}

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

std::optional<std::string> get_raw(const char* name) {
  // Copied while the snapshot is held: a refresh may replace it at once.
  if (auto snap = installed_snapshot()) {
    const char* v = snap->find(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> get_utf8(const char* name) {
  auto s = get_raw(name);
  if (!s || !is_valid_utf8(*s)) return std::nullopt;
  return s;
}

bool switch_on(const char* name) { return get_utf8(name).has_value(); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // For example, "+128" becomes "128", while "+" alone becomes empty and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // v*10 + d fits exactly when v <= (UINT64_MAX - d) / 10. With v = 1844674407370955161, d = 5
    // passes and gives UINT64_MAX, while d = 6 is refused.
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

// Saved through get_utf8, so a value that is not UTF-8 is restored as absent.
ScopedVar::ScopedVar(const char* name) : name_(name), saved_(get_utf8(name)) {}

ScopedVar::~ScopedVar() {
  if (saved_) {
    ::setenv(name_, saved_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
  retake_if_installed();
}

void ScopedVar::set(const char* value) {
  ::setenv(name_, value, 1);
  retake_if_installed();
}

void ScopedVar::unset() {
  ::unsetenv(name_);
  retake_if_installed();
}

namespace {
struct SharedState {
  std::mutex mu;
  std::size_t holders = 0;
  std::optional<std::string> saved;
};
// One per variable name; only a few names are ever used.
SharedState& shared_state(const char* name) {
  static std::mutex mu;
  static std::vector<std::pair<std::string, std::unique_ptr<SharedState>>> states;
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [n, st] : states)
    if (n == name) return *st;
  states.emplace_back(name, std::make_unique<SharedState>());
  return *states.back().second;
}
}  // namespace

SharedSet::SharedSet(const char* name, const char* value) : name_(name) {
  SharedState& st = shared_state(name);
  std::lock_guard<std::mutex> lock(st.mu);
  // Only the first holder saves the prior value, so a later holder never saves an earlier holder's
  // change.
  if (st.holders++ == 0) st.saved = get_utf8(name);
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
  retake_if_installed();
}

SharedSet::~SharedSet() {
  SharedState& st = shared_state(name_);
  std::lock_guard<std::mutex> lock(st.mu);
  // A holder that is not the last one leaves the current value in place.
  if (--st.holders > 0) return;
  if (st.saved) {
    ::setenv(name_, st.saved->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
  // Cleared so the next first holder saves afresh.
  st.saved.reset();
  retake_if_installed();
}

}  // namespace vt::env
