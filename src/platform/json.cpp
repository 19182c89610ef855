#include "platform/json.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kFalse:
    case Kind::kTrue:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

namespace {

// Offsets in a Node are 32 bits wide, and a decoded text can be up to three times its source
// (each invalid byte becomes the three bytes of U+FFFD), so the pool stays below 4 GiB only for
// inputs up to this size.
constexpr size_t kMaxInput = 0x50000000;

constexpr uint32_t kReplacement = 0xFFFD;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0 when the lead
// byte does not start one: overlong forms, encoded surrogates, code points above U+10FFFF and
// truncated sequences all give 0, so that the caller replaces the lead byte alone and looks at
// the following bytes afresh.
size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // below is overlong
    if (c == 0xED) hi = 0x9F;  // above are the surrogates D800..DFFF
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // below is overlong
    if (c == 0xF4) hi = 0x8F;  // above is beyond U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  if (static_cast<size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  }
  return len;
}

// Reads four hex digits at p (which has at least four bytes); -1 when one is not a hex digit.
int32_t read_hex4(const unsigned char* p) {
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Whether a number literal that std::from_chars found out of range lies above 1 in magnitude
// (it overflowed) rather than below (it underflowed). Out of range means |value| rounds to
// beyond the largest double, about 1.8e308, or below half the smallest one, about 2.5e-324,
// so the decimal exponent of the leading non-zero digit is far above or far below zero, and its
// sign decides. The literal is well-formed and has a non-zero digit (zero is never out of
// range).
bool literal_is_large(std::string_view lit) {
  size_t i = 0;
  if (lit[i] == '-') ++i;
  int64_t int_digits = 0;  // integer digits from the first non-zero one on
  int64_t frac_zeros = 0;  // zeros after the point before the first non-zero digit
  bool seen_nonzero = false;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      if (!seen_nonzero) {
        if (lit[i] != '0') {
          seen_nonzero = true;
        } else {
          ++frac_zeros;
        }
      }
    }
  }
  // Decimal exponent of the leading digit, before the written exponent.
  int64_t lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
  int64_t exp = 0;
  bool exp_negative = false;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    if (lit[i] == '+' || lit[i] == '-') exp_negative = lit[i++] == '-';
    constexpr int64_t kCap = int64_t{1} << 40;  // far beyond any input length
    for (; i < lit.size(); ++i) {
      if (exp < kCap) exp = exp * 10 + (lit[i] - '0');
    }
    if (exp_negative) exp = -exp;
  }
  return lead + exp >= 0;
}

std::string show_byte(unsigned char c) {
  std::string s = "'";
  if (c == '\'' || c == '\\') {
    s += '\\';
    s += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    s += static_cast<char>(c);
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    s += "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  s += '\'';
  return s;
}

}  // namespace

// One pass over the input that validates it and builds the tape at the same time. Containers
// are tracked on an explicit stack, so nesting costs heap, not C++ stack.
class Reader {
 public:
  Reader(std::string_view input, const ParseOptions& options, Document* doc)
      : p_(reinterpret_cast<const unsigned char*>(input.data())),
        begin_(p_),
        end_(p_ + input.size()),
        options_(options),
        nodes_(doc->nodes_),
        pool_(doc->pool_) {}

  // Reads the whole input into the document, which is left empty on failure.
  Error read_document();

 private:
  Error run();

  struct Open {
    uint32_t node;
    bool object;
  };

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // A fault at the current position: the byte found there, or the end of the input.
  Error fault(std::string_view expected) const {
    std::string text;
    if (p_ >= end_) {
      text = "unexpected end of input at offset " + std::to_string(offset());
    } else {
      text = "invalid character " + show_byte(*p_) + " at offset " + std::to_string(offset());
    }
    text += ": expected ";
    text += expected;
    return Error::msg(std::move(text));
  }

  // A fault inside a string names what was wrong there but not the byte itself: the string may
  // be a key, and no part of a key may reach the log.
  Error fault_in_string(std::string_view found, std::string_view expected) const {
    std::string text(found);
    text += " in a string at offset " + std::to_string(offset()) + ": expected ";
    text += expected;
    return Error::msg(std::move(text));
  }

  uint32_t add_node(Kind kind);
  Error open_container(Kind kind);
  void close_container();
  Error read_string();  // at the opening quote; leaves the decoded text at pool_[text_start_..]
  Error read_number(uint32_t node);
  Error read_literal(std::string_view word, Kind kind);
  Error read_value();

  const unsigned char* p_;
  const unsigned char* const begin_;
  const unsigned char* const end_;
  const ParseOptions& options_;
  std::vector<Node>& nodes_;
  std::string& pool_;
  std::vector<Open> stack_;
  uint32_t text_start_ = 0;
  bool opened_ = false;  // the last read_value opened a container
  // The decoded name of the member whose value comes next (inside an object).
  uint32_t name_off_ = 0;
  uint32_t name_len_ = 0;
  uint32_t name_src_off_ = 0;
};

uint32_t Reader::add_node(Kind kind) {
  auto index = static_cast<uint32_t>(nodes_.size());
  Node& n = nodes_.emplace_back();
  n.kind = kind;
  n.end = index + 1;
  n.src_off = static_cast<uint32_t>(offset());
  if (!stack_.empty()) {
    ++nodes_[stack_.back().node].count;
    if (stack_.back().object) {
      n.name_off = name_off_;
      n.name_len = name_len_;
      n.src_off = name_src_off_;
    }
  }
  return index;
}

Error Reader::open_container(Kind kind) {
  if (stack_.size() >= options_.max_depth) {
    return Error::msg("nesting deeper than " + std::to_string(options_.max_depth) +
                      " at offset " + std::to_string(offset()));
  }
  uint32_t node = add_node(kind);
  stack_.push_back(Open{node, kind == Kind::kObject});
  opened_ = true;
  ++p_;
  return {};
}

void Reader::close_container() {
  nodes_[stack_.back().node].end = static_cast<uint32_t>(nodes_.size());
  stack_.pop_back();
  ++p_;
}

Error Reader::read_string() {
  ++p_;  // the opening quote
  text_start_ = static_cast<uint32_t>(pool_.size());
  for (;;) {
    // Copy a run of bytes that need no attention in one go.
    const unsigned char* run = p_;
    while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    pool_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    if (p_ >= end_) return fault("'\"' to close the string");
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c < 0x20) return fault_in_string("raw control character", "an escape in its place");
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(p_, end_);
      if (len == 0) {
        append_utf8(&pool_, kReplacement);
        ++p_;
      } else {
        pool_.append(reinterpret_cast<const char*>(p_), len);
        p_ += len;
      }
      continue;
    }
    // A backslash.
    ++p_;
    if (p_ >= end_) return fault("an escape character after '\\'");
    switch (*p_) {
      case '"':
        pool_ += '"';
        break;
      case '\\':
        pool_ += '\\';
        break;
      case '/':
        pool_ += '/';
        break;
      case 'b':
        pool_ += '\b';
        break;
      case 'f':
        pool_ += '\f';
        break;
      case 'n':
        pool_ += '\n';
        break;
      case 'r':
        pool_ += '\r';
        break;
      case 't':
        pool_ += '\t';
        break;
      case 'u': {
        ++p_;
        for (int k = 0; k < 4; ++k) {
          if (end_ - p_ <= k || hex_value(p_[k]) < 0) {
            p_ += k;
            if (p_ >= end_) return fault("a hex digit in a \\u escape");
            return fault_in_string("invalid character", "a hex digit in a \\u escape");
          }
        }
        auto cp = static_cast<uint32_t>(read_hex4(p_));
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs only with an immediately following \u escape of a low one;
          // otherwise it stands alone and the next escape is read on its own.
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            int32_t low = read_hex4(p_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
              p_ += 6;
            } else {
              cp = kReplacement;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacement;
        }
        append_utf8(&pool_, cp);
        continue;  // p_ is already past the escape
      }
      default:
        return fault_in_string("invalid escape character",
                               "one of \" \\ / b f n r t u after '\\'");
    }
    ++p_;
  }
}

Error Reader::read_number(uint32_t node) {
  const unsigned char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return fault("a digit after '-'");
  }
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) {
      return fault("'.', 'e' or the end of the number after a leading '0'");
    }
  } else {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return fault("a digit after the decimal point");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return fault("a digit in the exponent");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  std::string_view lit(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
  double value = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    bool negative = lit[0] == '-';
    if (literal_is_large(lit)) {
      if (options_.reject_infinite_numbers) {
        return Error::msg("number out of range at offset " +
                          std::to_string(static_cast<size_t>(start - begin_)));
      }
      value = std::numeric_limits<double>::infinity();
    } else {
      value = 0.0;
    }
    if (negative) value = -value;
  } else if (ec != std::errc()) {
    // Cannot happen for a literal that passed the grammar above; refuse rather than guess.
    return Error::msg("unreadable number at offset " +
                      std::to_string(static_cast<size_t>(start - begin_)));
  }
  Node& n = nodes_[node];
  n.number = value;
  n.text_off = static_cast<uint32_t>(pool_.size());
  n.text_len = static_cast<uint32_t>(lit.size());
  pool_.append(lit);
  return {};
}

Error Reader::read_literal(std::string_view word, Kind kind) {
  add_node(kind);
  for (char w : word) {
    if (p_ >= end_ || *p_ != static_cast<unsigned char>(w)) {
      std::string expected = "'";
      expected += w;
      expected += "' in '";
      expected += word;
      expected += "'";
      return fault(expected);
    }
    ++p_;
  }
  return {};
}

// Reads one value at p_ (white space already skipped). A container is only opened here; its
// members are read by the loop in run().
Error Reader::read_value() {
  if (p_ >= end_) return fault("a value");
  switch (*p_) {
    case '{':
      return open_container(Kind::kObject);
    case '[':
      return open_container(Kind::kArray);
    case '"': {
      uint32_t node = add_node(Kind::kString);
      if (Error e = read_string()) return e;
      nodes_[node].text_off = text_start_;
      nodes_[node].text_len = static_cast<uint32_t>(pool_.size()) - text_start_;
      return {};
    }
    case 't':
      return read_literal("true", Kind::kTrue);
    case 'f':
      return read_literal("false", Kind::kFalse);
    case 'n':
      return read_literal("null", Kind::kNull);
    default:
      if (*p_ == '-' || is_digit(*p_)) return read_number(add_node(Kind::kNumber));
      return fault("a value (object, array, string, number, true, false or null)");
  }
}

Error Reader::run() {
  if (static_cast<size_t>(end_ - begin_) > kMaxInput) {
    return Error::msg("input too large: " + std::to_string(end_ - begin_) + " bytes");
  }
  // Most texts of this system are a few kilobytes; a node per 8 bytes is a generous guess that
  // avoids regrowth for them without tying up much memory for large ones.
  nodes_.reserve(static_cast<size_t>(end_ - begin_) / 8 + 4);
  pool_.reserve(static_cast<size_t>(end_ - begin_));

  // States of the loop: expecting a value, or a member name, or what follows a finished value.
  enum class Want { kValue, kName, kAfterValue };
  Want want = Want::kValue;
  skip_space();
  for (;;) {
    switch (want) {
      case Want::kValue: {
        opened_ = false;
        if (Error e = read_value()) return e;
        skip_space();
        if (opened_) {
          if (stack_.back().object) {
            if (p_ < end_ && *p_ == '}') {
              close_container();
              want = Want::kAfterValue;
            } else if (p_ < end_ && *p_ == '"') {
              want = Want::kName;
            } else {
              return fault("'\"' or '}' after '{'");
            }
          } else {
            if (p_ < end_ && *p_ == ']') {
              close_container();
              want = Want::kAfterValue;
            } else {
              want = Want::kValue;
            }
          }
        } else {
          want = Want::kAfterValue;
        }
        skip_space();
        break;
      }
      case Want::kName: {
        if (p_ >= end_ || *p_ != '"') return fault("'\"' to begin a member name");
        name_src_off_ = static_cast<uint32_t>(offset());
        if (Error e = read_string()) return e;
        name_off_ = text_start_;
        name_len_ = static_cast<uint32_t>(pool_.size()) - text_start_;
        skip_space();
        if (p_ >= end_ || *p_ != ':') return fault("':' after member name");
        ++p_;
        skip_space();
        want = Want::kValue;
        break;
      }
      case Want::kAfterValue: {
        if (stack_.empty()) {
          if (p_ < end_) return fault("end of input after the top-level value");
          return {};
        }
        bool object = stack_.back().object;
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          skip_space();
          want = object ? Want::kName : Want::kValue;
        } else if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          close_container();
          skip_space();
        } else {
          return fault(object ? "',' or '}' after object member"
                              : "',' or ']' after array element");
        }
        break;
      }
    }
  }
}

Error Reader::read_document() {
  nodes_.clear();
  pool_.clear();
  Error e = run();
  if (e) {
    nodes_.clear();
    pool_.clear();
  }
  return e;
}

Error parse(std::string_view input, const ParseOptions& options, Document* out) {
  return Reader(input, options, out).read_document();
}

}  // namespace json
