#include "platform/json_render.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace json {

void render_number(double value, std::string* out) {
  if (std::isnan(value)) {
    *out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    *out += value < 0 ? "-Inf" : "+Inf";
    return;
  }
  // The shortest round-trip digits, in the form d[.ddd]e±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 2, sci.data() + sci.size(), exp);
  if (sci[e_pos + 1] == '-') exp = -exp;
  if (exp < -4 || exp >= 6) {
    out->append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa[0] == '-') {
    *out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;  // significant digits without the point
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    *out += "0.";
    out->append(static_cast<size_t>(-exp - 1), '0');
    *out += digits;
    return;
  }
  auto int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    *out += digits;
    out->append(int_len - digits.size(), '0');
  } else {
    out->append(digits, 0, int_len);
    *out += '.';
    out->append(digits, int_len);
  }
}

namespace {

void render_scalar(const Document& doc, uint32_t i, std::string* out) {
  const Node& n = doc.node(i);
  switch (n.kind) {
    case Kind::kNull:
      *out += "<nil>";
      break;
    case Kind::kFalse:
      *out += "false";
      break;
    case Kind::kTrue:
      *out += "true";
      break;
    case Kind::kNumber:
      render_number(n.number, out);
      break;
    case Kind::kString:
      *out += doc.text(i);
      break;
    case Kind::kArray:
    case Kind::kObject:
      break;  // handled by the caller
  }
}

// A container being written: the children to show, in the order to show them.
struct Frame {
  std::vector<uint32_t> items;
  size_t next = 0;
  bool object = false;
};

// The entries of object `i` in ascending byte order of their names, each name with its last
// value only.
void collect_entries(const Document& doc, uint32_t i,
                     const std::function<bool(std::string_view)>* skip, Frame* frame) {
  frame->object = true;
  frame->items.reserve(doc.node(i).count);
  for (uint32_t c = Document::first_child(i); c < doc.node(i).end; c = doc.next_sibling(c)) {
    if (skip != nullptr && (*skip)(doc.name(c))) continue;
    frame->items.push_back(c);
  }
  // std::string_view compares with char_traits<char>::compare, which is memcmp: unsigned bytes.
  std::stable_sort(frame->items.begin(), frame->items.end(),
                   [&doc](uint32_t a, uint32_t b) { return doc.name(a) < doc.name(b); });
  // Keep the last of each run of equal names: stable sorting left runs in document order.
  size_t kept = 0;
  for (size_t k = 0; k < frame->items.size(); ++k) {
    if (k + 1 < frame->items.size() &&
        doc.name(frame->items[k]) == doc.name(frame->items[k + 1])) {
      continue;
    }
    frame->items[kept++] = frame->items[k];
  }
  frame->items.resize(kept);
}

// Writes the opening of node `i` and, for a container, pushes its frame.
void begin_node(const Document& doc, uint32_t i,
                const std::function<bool(std::string_view)>* skip, std::vector<Frame>* stack,
                std::string* out) {
  const Node& n = doc.node(i);
  if (n.kind == Kind::kObject) {
    *out += "map[";
    Frame frame;
    collect_entries(doc, i, skip, &frame);
    stack->push_back(std::move(frame));
  } else if (n.kind == Kind::kArray) {
    *out += '[';
    Frame frame;
    frame.items.reserve(n.count);
    for (uint32_t c = Document::first_child(i); c < n.end; c = doc.next_sibling(c)) {
      frame.items.push_back(c);
    }
    stack->push_back(std::move(frame));
  } else {
    render_scalar(doc, i, out);
  }
}

}  // namespace

void render_value(const Document& doc, uint32_t i, std::string* out,
                  const std::function<bool(std::string_view)>& skip_top_level_name) {
  std::vector<Frame> stack;
  begin_node(doc, i, skip_top_level_name ? &skip_top_level_name : nullptr, &stack, out);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.items.size()) {
      *out += ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) *out += ' ';
    uint32_t child = top.items[top.next++];
    if (top.object) {
      *out += doc.name(child);
      *out += ':';
    }
    begin_node(doc, child, nullptr, &stack, out);  // may reallocate the stack: `top` is stale
  }
}

}  // namespace json
