#include "platform/json.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "platform/ascii.hpp"
#include "platform/utf8.hpp"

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
  append_shown(std::string_view(reinterpret_cast<const char*>(&c), 1), '\'', &s);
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

  // A place in the pool.
  struct Span {
    uint32_t off = 0;
    uint32_t len = 0;
  };

  // An open container; inside an object, the decoded name of the member whose value comes next
  // and where that name begins in the input.
  struct Open {
    uint32_t node;
    bool object;
    Span name;
    uint32_t name_src_off = 0;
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

  // What the loop of run() expects next.
  enum class Want { kValue, kName, kAfterValue };

  uint32_t add_node(Kind kind);
  Error open_container(Kind kind);
  void close_container();
  // At the opening quote: decodes the string into the pool; `text` gets its place there.
  Error read_string(Span* text);
  void copy_utf8_sequence();  // at a byte >= 0x80
  Error read_escape();        // at the backslash
  Error read_unicode_escape();  // after "\u"
  Error read_number(uint32_t node);
  Error read_literal(std::string_view word, Kind kind);
  // One value at p_ (white space already skipped); `opened` tells whether it opened a
  // container, whose members the loop of run() then reads.
  Error read_value(bool* opened);
  // The three states of run(); each consumes its part and says what comes next.
  Error after_value_start(bool opened, Want* next);
  Error read_member_name(Want* next);
  Error after_value(Want* next, bool* done);

  const unsigned char* p_;
  const unsigned char* const begin_;
  const unsigned char* const end_;
  const ParseOptions& options_;
  std::vector<Node>& nodes_;
  std::string& pool_;
  std::vector<Open> stack_;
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
      n.name_off = stack_.back().name.off;
      n.name_len = stack_.back().name.len;
      n.src_off = stack_.back().name_src_off;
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
  stack_.push_back(Open{node, kind == Kind::kObject, {}, 0});
  ++p_;
  return {};
}

void Reader::close_container() {
  nodes_[stack_.back().node].end = static_cast<uint32_t>(nodes_.size());
  stack_.pop_back();
  ++p_;
}

Error Reader::read_string(Span* text) {
  ++p_;  // the opening quote
  text->off = static_cast<uint32_t>(pool_.size());
  for (;;) {
    // Copy a run of bytes that need no attention in one go.
    const unsigned char* run = p_;
    while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    pool_.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    if (p_ >= end_) return fault("'\"' to close the string");
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      text->len = static_cast<uint32_t>(pool_.size()) - text->off;
      return {};
    }
    if (c < 0x20) return fault_in_string("raw control character", "an escape in its place");
    if (c >= 0x80) {
      copy_utf8_sequence();
    } else if (Error e = read_escape(); !e.ok()) {
      return e;
    }
  }
}

void Reader::copy_utf8_sequence() {
  const size_t len = utf8_sequence_length(
      std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(end_ - p_)));
  if (len == 0) {
    append_utf8(&pool_, kReplacement);
    ++p_;
  } else {
    pool_.append(reinterpret_cast<const char*>(p_), len);
    p_ += len;
  }
}

Error Reader::read_escape() {
  ++p_;  // the backslash
  if (p_ >= end_) return fault("an escape character after '\\'");
  char decoded;
  switch (*p_) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u':
      ++p_;
      return read_unicode_escape();
    default:
      return fault_in_string("invalid escape character", "one of \" \\ / b f n r t u after '\\'");
  }
  pool_ += decoded;
  ++p_;
  return {};
}

Error Reader::read_unicode_escape() {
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
    const int32_t low = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' ? read_hex4(p_ + 2) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      p_ += 6;
    } else {
      cp = kReplacement;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = kReplacement;
  }
  append_utf8(&pool_, cp);
  return {};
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
  add_node(kind);  // first, so that the node records where the literal begins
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

Error Reader::read_value(bool* opened) {
  *opened = false;
  if (p_ >= end_) return fault("a value");
  switch (*p_) {
    case '{':
    case '[':
      *opened = true;
      return open_container(*p_ == '{' ? Kind::kObject : Kind::kArray);
    case '"': {
      const uint32_t node = add_node(Kind::kString);
      Span text;
      if (Error e = read_string(&text); !e.ok()) return e;
      nodes_[node].text_off = text.off;
      nodes_[node].text_len = text.len;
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

  Want want = Want::kValue;
  skip_space();
  for (;;) {
    Error e;
    switch (want) {
      case Want::kValue: {
        bool opened = false;
        e = read_value(&opened);
        if (e.ok()) e = after_value_start(opened, &want);
        break;
      }
      case Want::kName:
        e = read_member_name(&want);
        break;
      case Want::kAfterValue: {
        bool done = false;
        e = after_value(&want, &done);
        if (e.ok() && done) return e;
        break;
      }
    }
    if (!e.ok()) return e;
  }
}

// Right after a value: a scalar is finished; a container just opened is either closed at once
// or goes on with its first member or element.
Error Reader::after_value_start(bool opened, Want* next) {
  skip_space();
  *next = Want::kAfterValue;
  if (opened) {
    const bool object = stack_.back().object;
    if (p_ < end_ && *p_ == (object ? '}' : ']')) {
      close_container();
    } else if (!object) {
      *next = Want::kValue;
    } else if (p_ < end_ && *p_ == '"') {
      *next = Want::kName;
    } else {
      return fault("'\"' or '}' after '{'");
    }
  }
  skip_space();
  return {};
}

Error Reader::read_member_name(Want* next) {
  if (p_ >= end_ || *p_ != '"') return fault("'\"' to begin a member name");
  stack_.back().name_src_off = static_cast<uint32_t>(offset());
  if (Error e = read_string(&stack_.back().name); !e.ok()) return e;
  skip_space();
  if (p_ >= end_ || *p_ != ':') return fault("':' after member name");
  ++p_;
  skip_space();
  *next = Want::kValue;
  return {};
}

// After a finished value: the end of the input at the top level, else a separator or the close
// of the enclosing container.
Error Reader::after_value(Want* next, bool* done) {
  if (stack_.empty()) {
    if (p_ < end_) return fault("end of input after the top-level value");
    *done = true;
    return {};
  }
  const bool object = stack_.back().object;
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    skip_space();
    *next = object ? Want::kName : Want::kValue;
  } else if (p_ < end_ && *p_ == (object ? '}' : ']')) {
    close_container();
    skip_space();
  } else {
    return fault(object ? "',' or '}' after object member" : "',' or ']' after array element");
  }
  return {};
}

Error Reader::read_document() {
  nodes_.clear();
  pool_.clear();
  Error e = run();
  if (!e.ok()) {
    nodes_.clear();
    pool_.clear();
  }
  return e;
}

Error parse(std::string_view input, const ParseOptions& options, Document* out) {
  return Reader(input, options, out).read_document();
}

std::optional<int64_t> integer_literal(std::string_view literal) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  const char* last = literal.data() + literal.size();
  const auto [ptr, ec] = std::from_chars(literal.data(), last, v);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

}  // namespace json
