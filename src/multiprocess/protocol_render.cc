// Replies rendered for the coordinator's error texts. Apart from the codec:
// only the error path needs it, and it alone needs ICU.
#include "multiprocess/protocol.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <unicode/uchar.h>

#include "lib/strings.h"
#include "multiprocess/wire.h"

namespace vt::mp {

using wire::fields;
using wire::IsPair;
using wire::IsVector;
using wire::kFixedWidth;

namespace {

// Printable: everything but controls, format characters, surrogates,
// private use, unassigned code points and separators other than the space.
bool printable(char32_t c) {
  // ASCII is decided without ICU: 0x20 (space) through 0x7E are printable, while controls below
  // 0x20 and DEL 0x7F are not.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Above ASCII the ICU general category decides; every separator category counts as unprintable,
  // so a no-break space U+00A0 is escaped.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void debug_quote(std::string& out, std::string_view s) {
  // 24 bytes hold any escape written here, even one with eight hex digits.
  char hex[24];
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : utf8_sequence_length(s.substr(i));
    if (len == 0) {
      // Only a message built in memory can get here: decoded strings are
      // valid UTF-8. Show the byte rather than guess a character.
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
      ++i;
      continue;
    }
    const char* p = s.data() + i;
    char32_t c = decode_utf8(p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (printable(c)) {
          // Printable characters are copied as their original UTF-8 bytes, not re-encoded.
          out.append(s.data() + i, len);
        } else {
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        }
    }
    i += len;
  }
  out += '"';
}

// Declared ahead because render_seq and render call each other for nested vectors and pairs.
template <class T>
void render(std::string& out, const T& v);

template <class Seq>
void render_seq(std::string& out, const Seq& seq, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ", ";
    first = false;
    render(out, e);
  }
  out += close;
}

template <class T>
void render(std::string& out, const T& v) {
  // bool is tested before kFixedWidth so that it prints as true or false rather than
  // std::to_string's 1 or 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kFixedWidth<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_quote(out, v);
  } else if constexpr (std::is_same_v<T, NgramKey>) {
    render_seq(out, v, '[', ']');
  } else if constexpr (std::is_same_v<T, Stat>) {
    out += "Stat { freq: " + std::to_string(v.freq) + ", score: " + std::to_string(v.score) + " }";
  } else if constexpr (std::is_same_v<T, SeqEntry>) {
    out += "SeqEntry { tokens: ";
    render(out, v.tokens);
    out += ", freq: " + std::to_string(v.freq) + " }";
  } else if constexpr (IsPair<T>::value) {
    out += '(';
    render(out, v.first);
    out += ", ";
    render(out, v.second);
    out += ')';
  } else if constexpr (IsVector<T>::value) {
    render_seq(out, v, '[', ']');
  } else {
    // StatsMap is the only remaining field type, and any other type reaching here fails to
    // compile. It renders as {key: Stat { freq: ..., score: ... }, ...} in the map's iteration
    // order.
    static_assert(std::is_same_v<T, StatsMap>);
    out += '{';
    bool first = true;
    for (const auto& [k, s] : v) {
      if (!first) out += ", ";
      first = false;
      render(out, k);
      out += ": ";
      render(out, s);
    }
    out += '}';
  }
}

// Names follow WorkerResponse's alternatives by position, with ErrorReply shown as Error; the
// assertion checks only their count, not their order.
constexpr const char* RESPONSE_NAMES[] = {"Ack",     "PreStats", "Stats",      "ApplyResult",
                                          "Entries", "Error",    "StepCounts", "WindowCounts"};
static_assert(std::size(RESPONSE_NAMES) == std::variant_size_v<WorkerResponse>);

}  // namespace

std::string debug_string(const WorkerResponse& m) {
  std::string out = RESPONSE_NAMES[m.index()];
  std::visit(
      [&](const auto& msg) {
        using T = std::decay_t<decltype(msg)>;
        // An ErrorReply prints as Error("text"), with its text quoted and escaped.
        if constexpr (std::is_same_v<T, ErrorReply>) {
          out += '(';
          debug_quote(out, msg.text);
          out += ')';
        } else if constexpr (!std::is_empty_v<T>) {
          out += " { ";
          bool first = true;
          fields(msg, [&](const char* name, const auto& v) {
            if (!first) out += ", ";
            first = false;
            out += name;
            out += ": ";
            render(out, v);
          });
          out += " }";
        }
      },
      m);
  return out;
}

}  // namespace vt::mp
