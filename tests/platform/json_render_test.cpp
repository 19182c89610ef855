/*
 * Checks the text rendering of parsed JSON: objects as map[name:value ...] with sorted names,
 * arrays as bracketed lists, and numbers in a shortest form that reads back exactly. Most cases go
 * through render(), which parses the input and renders from the root; others start at a child node
 * or call render_number directly. The last test runs parser and renderer on a small stack, so that
 * recursion per nesting level would show up.
 */
#include "platform/json_render.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

using namespace std::string_literals;

std::string render(std::string_view text,
                   const std::function<bool(std::string_view)>& skip = nullptr) {
  json::Document doc;
  Error err = json::parse(text, {}, &doc);
  EXPECT_TRUE(err.ok()) << err.text();
  // A failed parse leaves no root node to render. The JSON text null is different: it yields a
  // document of one node.
  if (doc.empty()) return {};
  std::string out;
  json::render_value(doc, json::Document::kRoot, &out, skip);
  return out;
}

TEST(JsonRender, Values) {
  struct Case {
    std::string json;
    std::string shown;
  };
  const Case kCases[] = {
      {R"({"roomid":"r1","type":2,"id":"p1","cmd":1})", "map[cmd:1 id:p1 roomid:r1 type:2]"},
      {"{}", "map[]"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"([true,false,null,"a b",1.5,[]])", "[true false <nil> a b 1.5 []]"},
      // Names in ascending byte order: upper case before lower case, bytes >= 0x80 last.
      {R"({"b":1,"a":2,"B":3,"\u00e9":4,"":5,"aa":6})", "map[:5 B:3 a:2 aa:6 b:1 \xC3\xA9:4]"},
      // A repeated name shows its last value only, at every level.
      {R"({"a":1,"b":2,"a":3})", "map[a:3 b:2]"},
      {R"({"x":{"k":"first","k":"last"},"x":{"k":"other"}})", "map[x:map[k:other]]"},
      {R"({"a":{"z":[1,{"y":null,"b":"s"}],"c":{}}})",
       "map[a:map[c:map[] z:[1 map[b:s y:<nil>]]]]"},
      // Texts are their bytes, without quotes or escaping; a zero byte stays a zero byte.
      {R"(["q\"uote","line\nfeed","nul\u0000"])", "[q\"uote line\nfeed nul\0]"s},
      {"1e400", "+Inf"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(render(c.json), c.shown) << c.json;
  }
}

// The filter applies to the members of a root object. In the third case the outer "key" goes while
// inner.key stays, and in the fourth the root is an array, so its element keeps "key".
TEST(JsonRender, SkipsTopLevelNamesOnly) {
  auto skip_key = [](std::string_view name) { return name == "key" || name == "Key"; };
  struct Case {
    const char* json;
    const char* shown;
  };
  const Case kCases[] = {
      {R"({"key":"s","id":"a","Key":"t"})", "map[id:a]"},
      {R"({"key":"s"})", "map[]"},
      {R"({"inner":{"key":"kept"},"key":"gone"})", "map[inner:map[key:kept]]"},
      {R"([{"key":"kept"}])", "[map[key:kept]]"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(render(c.json, skip_key), c.shown) << c.json;
  }
}

TEST(JsonRender, RendersAChildNode) {
  json::Document doc;
  ASSERT_TRUE(json::parse(R"({"a":{"y":1,"x":[2]},"b":"t"})", {}, &doc).ok());
  std::string out;
  json::render_value(doc, 1, &out);
  EXPECT_EQ(out, "map[x:[2] y:1]");
  out.clear();
  // Nodes lie in document order: 1 is "a", 2 to 4 are its contents, 5 is "b". next_sibling(1)
  // therefore gives 5. A member rendered by itself shows its value without its name.
  json::render_value(doc, doc.next_sibling(1), &out);
  EXPECT_EQ(out, "t");
}

// Plain notation holds from 0.0001 up to below 1e6; outside that range an exponent of at least two
// digits is used, so 999999 stays and 1e6 becomes 1e+06.
TEST(JsonRender, Numbers) {
  struct Case {
    double value;
    const char* shown;
  };
  const Case kCases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100, "100"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {12345.678, "12345.678"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : kCases) {
    // The leading "x" proves that render_number appends and does not overwrite; the read-back
    // below starts one byte later to step over it.
    std::string out = "x";
    json::render_number(c.value, &out);
    EXPECT_EQ(out, std::string("x") + c.shown) << c.shown;
    // What is shown reads back as the same double.
    if (std::isfinite(c.value)) {
      double back = 0;
      std::from_chars(out.data() + 1, out.data() + out.size(), back);
      EXPECT_EQ(back, c.value) << c.shown;
    }
  }
}

// Runs `fn` on a thread with a small stack, as a worker would have.
template <typename Fn>
void run_on_small_stack(Fn fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes.
  // `fn` travels by address, which stays valid because this function joins the thread before it
  // returns.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST(JsonRender, DeepNestingNeedsNoDeepStack) {
  std::string text;
  // Each round opens an object and an array, so 5000 rounds nest 10000 containers, the deepest the
  // parser takes by default.
  for (int i = 0; i < 5000; ++i) text += R"({"a":[)";
  for (int i = 0; i < 5000; ++i) text += "]}";
  std::string out;
  bool parsed = false;
  run_on_small_stack([&] {
    json::Document doc;
    parsed = json::parse(text, {}, &doc).ok();
    if (parsed) json::render_value(doc, json::Document::kRoot, &out);
  });
  // An ASSERT that fails inside run_on_small_stack returns only from that function; `parsed` then
  // stays false and stops the test here.
  ASSERT_TRUE(parsed);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "map[a:[";
  // A map and a list both close with ']', hence two of them per round.
  for (int i = 0; i < 5000; ++i) expected += "]]";
  EXPECT_EQ(out, expected);
}

}  // namespace
