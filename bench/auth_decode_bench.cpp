// Micro-benchmarks of the admission decoding: the JSON reading of an auth request, the record
// filling and the rendering of the generic map for the log.
//
// The largest request a worker can receive is 1499 bytes of JSON behind the marker byte, so the
// inputs are a typical short request and three shapes cut to exactly 1499 bytes: one long
// string, many small members (the map rendering sorts them), and a long string of \u escapes.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.hpp"
#include "protocol/auth.hpp"
#include "protocol/auth_decode.hpp"

namespace {

constexpr size_t kMaxRequest = 1499;

const std::string kHead = R"({"cmd":1,"id":"node-a","key":"bench-key","roomid":"room-1","type":1)";

std::string typical() { return kHead + "}"; }

// A string member padded so that the whole text is exactly kMaxRequest bytes.
std::string long_string() {
  std::string s = kHead + R"(,"pad":")";
  s.append(kMaxRequest - s.size() - 2, 'x');
  return s + "\"}";
}

// As many members "mNNNN":NNNN as fit, in descending order so that rendering has to sort, then
// padded with blanks (JSON white space) to exactly kMaxRequest bytes.
std::string many_members() {
  std::string s = kHead;
  for (int i = 9999; i > 0; --i) {
    std::string member = ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    if (s.size() + member.size() + 1 > kMaxRequest) break;
    s += member;
  }
  s += "}";
  s.append(kMaxRequest - s.size(), ' ');
  return s;
}

// A string of \u00e9 escapes, each decoded to two bytes of UTF-8.
std::string escapes() {
  std::string s = kHead + R"(,"pad":")";
  while (s.size() + 6 + 2 <= kMaxRequest) s += "\\u00e9";
  s += "\"}";
  s.append(kMaxRequest - s.size(), ' ');
  return s;
}

bool usable(benchmark::State& state, const std::string& text, json::Document* doc) {
  if (text.size() > kMaxRequest) {
    state.SkipWithError("request longer than 1499 bytes");
    return false;
  }
  if (!read_auth_json(text, doc).ok()) {
    state.SkipWithError("request does not read");
    return false;
  }
  return true;
}

void BM_ReadAuthJson(benchmark::State& state, std::string text) {
  json::Document doc;
  if (!usable(state, text, &doc)) return;
  for (auto _ : state) {
    json::Document d;
    Error err = read_auth_json(text, &d);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_FillAuthRequest(benchmark::State& state, std::string text) {
  json::Document doc;
  if (!usable(state, text, &doc)) return;
  for (auto _ : state) {
    RelayAuthRequest req;
    bool ok = fill_auth_request(doc, &req);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(req);
  }
}

void BM_RenderAuthMap(benchmark::State& state, std::string text) {
  json::Document doc;
  if (!usable(state, text, &doc)) return;
  for (auto _ : state) {
    std::string rendered = render_auth_map(doc);
    benchmark::DoNotOptimize(rendered);
  }
}

// What admission does with a request before its tests: read, render the map, fill, render the
// record.
void BM_DecodeAndRender(benchmark::State& state, std::string text) {
  json::Document doc;
  if (!usable(state, text, &doc)) return;
  for (auto _ : state) {
    json::Document d;
    Error err = read_auth_json(text, &d);
    std::string map = render_auth_map(d);
    RelayAuthRequest req;
    bool ok = fill_auth_request(d, &req);
    std::string record = render_auth_record(req);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(map);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

#define RELAY_AUTH_CASES(fn)                                                          \
  BENCHMARK_CAPTURE(fn, typical, typical())->Unit(benchmark::kMicrosecond);           \
  BENCHMARK_CAPTURE(fn, long_string_1499, long_string())->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(fn, many_members_1499, many_members())->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(fn, escapes_1499, escapes())->Unit(benchmark::kMicrosecond)

RELAY_AUTH_CASES(BM_ReadAuthJson);
RELAY_AUTH_CASES(BM_FillAuthRequest);
RELAY_AUTH_CASES(BM_RenderAuthMap);
RELAY_AUTH_CASES(BM_DecodeAndRender);

}  // namespace

BENCHMARK_MAIN();
