/*
 * Builds JSON text from a JsonValue tree and parses the vocab.json form back into ordered
 * token-to-id entries. On the write side, append_value walks the tree recursively and calls
 * append_json_string for every string; file output sorts object members by key, and the vocab text
 * keeps entry order. On the read side, Parser keeps one position into the text and moves it
 * forward through skip_ws, parse_string, hex4 and parse_id. Every rejection goes through fail,
 * which turns a byte offset into a line and column only once an error has happened.
 * read_vocab_json reads the file with read_all before handing the text to the parser.
 */
#include "lib/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <numeric>

#include <absl/container/flat_hash_map.h>

#include "lib/strings.h"

namespace vt {

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

JsonValue JsonValue::boolean(bool value) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  // Booleans share the integer field, holding 0 or 1, so flag() only tests for nonzero.
  v.number_ = value ? 1 : 0;
  return v;
}

JsonValue JsonValue::signed_number(std::int64_t value) {
  JsonValue v;
  v.kind_ = Kind::Signed;
  // The cast keeps the bit pattern: -1 is stored as 2^64-1, and signed_value() casts it back to
  // -1.
  v.number_ = static_cast<std::uint64_t>(value);
  return v;
}

JsonValue& JsonValue::add(std::string key, JsonValue value) {
  VT_CHECK(kind_ == Kind::Object);
  keys_.push_back(std::move(key));
  items_.push_back(std::move(value));
  return *this;
}

void JsonValue::reserve(std::size_t n) {
  items_.reserve(n);
  // Arrays have no keys, so only objects reserve the parallel key vector.
  if (kind_ == Kind::Object) keys_.reserve(n);
}

namespace {

// How control characters are written. Files use the short escapes where JSON
// has one; the compact text of a pickled tokenizer always uses "\u00xx".
// Both read back the same; each keeps the bytes it has always had.
enum class Escapes { Short, Hex };

// Copies unescaped bytes in runs: plain marks where the pending run starts, and the run is flushed
// only when a byte needs escaping or the string ends.
void append_json_string(std::string& out, std::string_view s, Escapes escapes) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet written
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes 0x80 and above pass through untouched, so multi-byte UTF-8 is written raw.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    if (escapes == Escapes::Short) {
      const char* short_form = nullptr;
      switch (c) {
        case '\b': short_form = "\\b"; break;
        case '\t': short_form = "\\t"; break;
        case '\n': short_form = "\\n"; break;
        case '\f': short_form = "\\f"; break;
        case '\r': short_form = "\\r"; break;
        default: break;
      }
      if (short_form) {
        out += short_form;
        continue;
      }
    }
    const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
    out.append(u, sizeof u);
  }
  out.append(s.substr(plain));
  out += '"';
}

void append_indent(std::string& out, int depth) {
  out.append(2 * static_cast<std::size_t>(depth), ' ');
}

void append_value(std::string& out, const JsonValue& v, int depth) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Number: {
      char digits[24];
      // 24 bytes is more than the 20 digits of the largest uint64, or the sign plus 19 digits of
      // the most negative int64.
      auto end = std::to_chars(digits, digits + sizeof digits, v.number()).ptr;
      out.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case JsonValue::Kind::Bool:
      out += v.flag() ? "true" : "false";
      return;
    case JsonValue::Kind::Signed: {
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, v.signed_value()).ptr;
      out.append(digits, static_cast<std::size_t>(end - digits));
      return;
    }
    case JsonValue::Kind::String:
      append_json_string(out, v.text(), Escapes::Short);
      return;
    case JsonValue::Kind::Array: {
      const auto& items = v.items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        append_indent(out, depth + 1);
        append_value(out, items[i], depth + 1);
        // The comma goes on every element except the last; each element sits on its own line,
        // indented one level deeper.
        out += i + 1 < items.size() ? ",\n" : "\n";
      }
      append_indent(out, depth);
      out += ']';
      return;
    }
    case JsonValue::Kind::Object: {
      const auto& keys = v.keys();
      if (keys.empty()) {
        out += "{}";
        return;
      }
      // Members in byte order of their keys: std::string compares bytes as unsigned.
      std::vector<std::size_t> order(keys.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // A stable sort keeps duplicate keys, which add() allows, in the order they were inserted.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
      out += "{\n";
      for (std::size_t i = 0; i < order.size(); ++i) {
        append_indent(out, depth + 1);
        append_json_string(out, keys[order[i]], Escapes::Short);
        out += ": ";
        append_value(out, v.items()[order[i]], depth + 1);
        out += i + 1 < order.size() ? ",\n" : "\n";
      }
      append_indent(out, depth);
      out += '}';
      return;
    }
  }
}

// The largest id, 2^32-1; parse_id rejects anything above it.
constexpr std::uint64_t MAX_ID = 0xFFFFFFFFu;

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<VocabEntries> run() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (peek() != '{') return fail("expected an object of token ids", pos_);
    ++pos_;
    VocabEntries out;
    // Maps each key to its index in out, so a repeated key updates its first entry instead of
    // appending a new one.
    absl::flat_hash_map<std::string, std::size_t, StrHash, StrEq> index;
    std::string key;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        // 1. the key
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object", pos_);
        if (peek() != '"') return fail("expected a string key", pos_);
        if (auto st = parse_string(key); !st) return std::move(st).error();
        // 2. the colon
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object", pos_);
        if (peek() != ':') return fail("expected ':'", pos_);
        ++pos_;
        // 3. the id
        skip_ws();
        std::uint32_t id = 0;
        if (auto st = parse_id(id); !st) return std::move(st).error();
        if (auto it = index.find(key); it != index.end()) {
          out[it->second].second = id;  // a repeated key: the later value wins
        } else {
          index.emplace(key, out.size());
          out.emplace_back(key, id);
        }
        // 4. a comma or the end of the object
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object", pos_);
        char c = peek();
        ++pos_;
        // The consumed character is the separator, so on a mismatch the error points back at it
        // with pos_ - 1.
        if (c == '}') break;
        if (c != ',') return fail("expected ',' or '}'", pos_ - 1);
        skip_ws();
        // A '}' right after a comma is rejected here, rather than being reported as a missing
        // string key.
        if (!at_end() && peek() == '}') return fail("trailing comma", pos_);
      }
    }
    skip_ws();
    // Only white space may follow the closing brace.
    if (!at_end()) return fail("trailing characters", pos_);
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(s_[at]); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Line and column are computed only here, on the cold path.
  Error fail(const char* what, std::size_t at) const {
    // Clamped because hex4 reports end-of-text errors at s_.size().
    if (at > s_.size()) at = s_.size();
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < at; ++i) {
      auto b = byte(i);
      if (b == '\n') {
        ++line;
        col = 1;
      } else if ((b & 0xC0) != 0x80) {
        ++col;
      }
    }
    return Error(std::string(what) + " at line " + std::to_string(line) + " column " +
                 std::to_string(col));
  }

  // Four hex digits at pos_; advances past them.
  Result<std::uint32_t> hex4() {
    // pos_ never exceeds s_.size() here, so the subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return fail("EOF while parsing a string", s_.size());
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        d = static_cast<std::uint32_t>((c | 0x20) - 'a' + 10);
      } else {
        return fail("invalid \\u escape", pos_);
      }
      v = (v << 4) | d;
      ++pos_;
    }
    return v;
  }

  // At the opening quote; leaves pos_ after the closing one.
  Status parse_string(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      // Copy the run of plain bytes in one go.
      std::size_t run = pos_;
      while (run < s_.size()) {
        auto b = byte(run);
        // The fast loop stops at every byte that needs a check: a quote, a backslash, a control
        // byte or a non-ASCII byte.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return fail("EOF while parsing a string", pos_);
      auto b = byte(pos_);
      if (b == '"') {
        ++pos_;
        return {};
      }
      if (b < 0x20) return fail("control character in string", pos_);
      if (b >= 0x80) {
        // A return of 0 is treated as an invalid sequence; otherwise the whole sequence is copied
        // unchanged.
        std::size_t len = utf8_sequence_length(std::string_view(s_).substr(pos_));
        if (len == 0) return fail("invalid UTF-8 in string", pos_);
        out.append(s_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      // A backslash escape.
      std::size_t esc = pos_;
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string", pos_);
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::move(hi).error();
          char32_t cp = *hi;
          // A trailing surrogate may only follow a leading one; errors point at the backslash of
          // the escape.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in \\u escape", esc);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return fail("lone leading surrogate in \\u escape", esc);
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::move(lo).error();
            if (*lo < 0xDC00 || *lo > 0xDFFF)
              return fail("lone leading surrogate in \\u escape", esc);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape", esc);
      }
    }
  }

  // A JSON number that must be an integer in 0 .. 2^32-1.
  Status parse_id(std::uint32_t& out) {
    if (at_end()) return fail("EOF while parsing a value", pos_);
    const std::size_t start = pos_;
    char c = peek();
    switch (c) {
      // The first character names the JSON type of a non-numeric value, for a clearer message.
      case '"': return fail("invalid type: string, expected an id in 0..4294967295", start);
      case 't':
      case 'f': return fail("invalid type: boolean, expected an id in 0..4294967295", start);
      case 'n': return fail("invalid type: null, expected an id in 0..4294967295", start);
      case '[': return fail("invalid type: array, expected an id in 0..4294967295", start);
      case '{': return fail("invalid type: object, expected an id in 0..4294967295", start);
      default: break;
    }
    bool negative = false;
    if (c == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end() || peek() < '0' || peek() > '9') return fail("expected value", start);
    std::uint64_t v = 0;
    bool overflow = false;
    if (peek() == '0') {
      ++pos_;
      // JSON forbids digits after a leading 0, so "012" is refused while "0" is accepted.
      if (!at_end() && peek() >= '0' && peek() <= '9')
        return fail("invalid number: leading zero", start);
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(peek() - '0');
        if (v > MAX_ID) {
          overflow = true;
          // Saturating at MAX_ID + 1 keeps v * 10 + 9 far below 2^64 for any number of digits.
          v = MAX_ID + 1;  // keeps the product from wrapping on long digit runs
        }
        ++pos_;
      }
    }
    bool fraction = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number", start);
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      fraction = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number", start);
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      fraction = true;
    }
    // Any fraction or exponent is refused, even one of integral value such as 1.0 or 1e2.
    if (fraction)
      return fail("invalid type: floating point number, expected an id in 0..4294967295", start);
    // A sign with a zero magnitude passes, so "-0" reads as 0.
    if (overflow || (negative && v != 0))
      return fail("number out of range, expected an id in 0..4294967295", start);
    out = static_cast<std::uint32_t>(v);
    return {};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The whole file, or the errno of the failed step (0 after a successful read).
int read_all(int fd, std::string& out) {
  struct stat st{};
  // The size reported by fstat is only a capacity hint; reading continues until read returns 0.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    out.append(buf, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string json_file_text(const JsonValue& value) {
  std::string out;
  append_value(out, value, 0);
  out += '\n';
  return out;
}

Result<VocabEntries> parse_vocab_json(std::string_view text) { return Parser(text).run(); }

std::string vocab_json_text(const VocabEntries& vocab) {
  std::string out = "{";
  for (const auto& [token, id] : vocab) {
    // A size above 1 means an entry already follows the opening brace, so a comma is needed.
    if (out.size() > 1) out += ',';
    append_json_string(out, token, Escapes::Hex);
    out += ':';
    out += std::to_string(id);
  }
  out += '}';
  return out;
}

Result<VocabEntries> read_vocab_json(const std::string& path) {
  // A path with a NUL byte would silently open a shorter name.
  if (path.find('\0') != std::string::npos) return Error::os(EINVAL).context("open vocab failed");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::os(errno).context("open vocab failed");
  std::string text;
  int err = read_all(fd, text);
  ::close(fd);
  if (err != 0) return Error::os(err).context("parse vocab.json failed");
  auto entries = parse_vocab_json(text);
  if (!entries) return std::move(entries).error().context("parse vocab.json failed");
  return entries;
}

}  // namespace vt
