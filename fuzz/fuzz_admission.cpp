// Fuzz target: the worker loop and admission, driven by arbitrary datagram sequences.
//
// Input format: records separated by the byte 0x1E. A record's first byte picks the sender
// (low two bits: one of four addresses, two of them sharing an IPv4 address) and, with bit 2
// set, puts the marker byte 0xFF in front of the rest; the rest is the datagram. So "4{...}"
// is a control datagram from sender 0, "1abc" data from sender 1, and "0" alone a zero-length
// datagram. Records longer than the receive buffer arrive cut, as from a real socket.
//
// RelaySvr::serve runs over a scripted socket; before handing out each datagram the socket
// checks what the previous one did against a model of the worker and admission:
//   - the node table holds at most two nodes, with distinct IDs and addresses, all in the
//     current room;
//   - a control datagram is answered exactly once, to its sender, with one of the four
//     responses, and with the result the model expects; an admitted sender always gets success
//     and changes nothing;
//   - a data datagram of an admitted node reaches the other admitted node unchanged, and
//     nothing else is ever sent;
//   - the node table and the current room change only as the model says;
//   - no key reaches the log: each admission is replayed on a twin service whose key, and every
//     key the request presents, is spelled differently, and the two must log the same lines. A
//     key is thus caught in the log even when the fuzzer copies it into an ID or a room, where
//     logging it is right.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/completion_counter.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/udp_socket.hpp"
#include "protocol/auth.hpp"
#include "protocol/auth_decode.hpp"
#include "relay/relay_svr.hpp"
#include "support/memory_sinks.hpp"
#include "support/unlimited_budget.hpp"

namespace {

// The checks below expect every line: the log budget, which the unit tests cover, never runs
// out here, however many inputs a run feeds.
SharedByteBudget& unlimited_budget() {
  static SharedByteBudget budget(kUnlimitedLogBudget);
  return budget;
}

constexpr char kServiceKey[] = "FuzzKey-7f3a";
constexpr char kRecordSeparator = '\x1e';
constexpr size_t kMaxDatagrams = 64;

const NodeAddr kSenders[4] = {
    NodeAddr::from_host(0x7F000001u, 40001),  // 127.0.0.1:40001
    NodeAddr::from_host(0x7F000001u, 40002),  // same address, another port
    NodeAddr::from_host(0x7F000002u, 40001),  // another address, the first port
    NodeAddr::from_host(0x0A000001u, 9),      // 10.0.0.1:9
};

struct Datagram {
  NodeAddr addr;
  std::string bytes;
};

std::string response(int64_t result) {
  static const char* const kBodies[] = {
      R"({"cmd":2,"result":0,"descript":"success"})",
      R"({"cmd":2,"result":1,"descript":"parse auth request failed"})",
      R"({"cmd":2,"result":2,"descript":"check secret key failed"})",
      R"j({"cmd":2,"result":3,"descript":"reached maximum capacity(2)"})j",
  };
  return std::string("\xFF", 1) + kBodies[result];
}

int64_t result_of(std::string_view bytes) {
  for (int64_t r = 0; r < 4; ++r) {
    if (bytes == response(r)) return r;
  }
  return -1;
}

struct TableState {
  std::vector<RelayNode> nodes;
  std::string cur_room_id;
};

bool same_nodes(const std::vector<RelayNode>& a, const std::vector<RelayNode>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].id != b[i].id || !(a[i].addr == b[i].addr)) {
      return false;
    }
  }
  return true;
}

bool admitted(const std::vector<RelayNode>& nodes, const NodeAddr& a) {
  for (const RelayNode& n : nodes) {
    if (n.addr == a) return true;
  }
  return false;
}

void check_table(const RelaySvr& svr) {
  fuzz_check(svr.nodes().size() <= 2, "more than two nodes");
  if (svr.nodes().size() == 2) {
    fuzz_check(svr.nodes()[0].id != svr.nodes()[1].id, "two nodes with one ID");
    fuzz_check(!(svr.nodes()[0].addr == svr.nodes()[1].addr), "two nodes with one address");
  }
}

// What admission must do with a request, worked out from the decoded record alone.
struct Expected {
  int64_t result = -1;
  TableState after;
};

Expected model_admission(std::string_view json_text, const NodeAddr& from,
                         const TableState& before) {
  Expected e;
  e.after = before;
  json::Document doc;
  if (!read_auth_json(json_text, &doc).ok()) {
    e.result = RELAY_RESULT_PARSE_FAILED;
    return e;
  }
  RelayAuthRequest req;
  fill_auth_request(doc, &req);
  if (req.Key != kServiceKey || req.CMD != RELAY_AUTH_REQUEST) {
    e.result = RELAY_RESULT_KEY_FAILED;
    return e;
  }
  if (e.after.cur_room_id != req.RoomID) {
    e.after.cur_room_id = req.RoomID;
    e.after.nodes.clear();
  }
  if (e.after.nodes.size() >= 2) {
    e.result = RELAY_RESULT_FULL;
    e.after = before;  // a refusal changes nothing, the room included
    return e;
  }
  for (RelayNode& n : e.after.nodes) {
    if (n.id == req.ID) {
      n.addr = from;
      e.result = RELAY_RESULT_SUCCESS;
      return e;
    }
  }
  e.after.nodes.push_back(RelayNode{req.Type, req.ID, from});
  e.result = RELAY_RESULT_SUCCESS;
  return e;
}

// The twin's spelling of a key: one byte in front keeps equal keys equal and unequal ones
// unequal, and makes a leaked key show up as a different log line.
std::string twin_key(std::string_view key) { return "Q" + std::string(key); }

// Texts that stand in a key member's value (top-level members whose name could fill `Key`,
// and everything nested under them) get the twin's spelling; every other text stays.
std::string twin_text(const json::Document& doc, uint32_t node, std::string_view text,
                      bool is_name, void*) {
  // Find the top-level member that holds `node`.
  const json::Node& root = doc.node(json::Document::kRoot);
  if (root.kind != json::Kind::kObject || node == json::Document::kRoot) return std::string(text);
  uint32_t top = json::Document::first_child(json::Document::kRoot);
  while (top < root.end && doc.next_sibling(top) <= node) top = doc.next_sibling(top);
  if (!is_key_name(doc.name(top))) return std::string(text);
  if (is_name && node == top) return std::string(text);  // the member's own name stays
  return twin_key(text);
}

// A PacketSocket that records what is sent. The twin's admission runs over one of these.
class RecordingSocket final : public PacketSocket {
 public:
  Error receive(uint8_t*, size_t, size_t*, NodeAddr*) override {
    return Error::msg("read udp4 127.0.0.1:9000: nothing to read");
  }
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override {
    sent.push_back({to, std::string(reinterpret_cast<const char*>(data), n)});
    return true;
  }
  void close() override {}
  std::vector<Datagram> sent;
};

// Hands out the script one datagram at a time and, before each, checks the turn before it.
class CheckingSocket final : public PacketSocket {
 public:
  CheckingSocket(std::vector<Datagram> script, RelaySvr* svr, MemoryLog* log)
      : script_(std::move(script)), svr_(svr), log_(log) {}

  Error receive(uint8_t* buf, size_t cap, size_t* n, NodeAddr* from) override {
    if (next_ > 0) check_turn(script_[next_ - 1], cap);
    log_->clear();
    if (next_ >= script_.size()) return Error::msg("read udp4 127.0.0.1:9000: end of script");
    const Datagram& d = script_[next_++];
    *n = d.bytes.size() < cap ? d.bytes.size() : cap;
    std::memcpy(buf, d.bytes.data(), *n);
    *from = d.addr;
    before_ = TableState{svr_->nodes(), svr_->cur_room_id()};
    sent_.clear();
    return Error();
  }
  bool send_to(const uint8_t* data, size_t n, const NodeAddr& to) override {
    sent_.push_back({to, std::string(reinterpret_cast<const char*>(data), n)});
    return true;
  }
  void close() override {}

 private:
  void check_unchanged(std::string_view what) const {
    fuzz_check(same_nodes(svr_->nodes(), before_.nodes), std::string(what) + ": table changed");
    fuzz_check(svr_->cur_room_id() == before_.cur_room_id, std::string(what) + ": room changed");
  }

  void check_turn(const Datagram& d, size_t cap) {
    std::string_view bytes(d.bytes);
    if (bytes.size() > cap) bytes = bytes.substr(0, cap);
    std::vector<std::string> lines = log_->lines();
    check_table(*svr_);
    for (const std::string& line : lines) {
      fuzz_check(valid_log_line(line), "a log line holds a line break");
    }

    bool control = !bytes.empty() && static_cast<uint8_t>(bytes[0]) == RELAY_MARKER;
    if (admitted(before_.nodes, d.addr)) {
      check_unchanged("admitted sender");
      check_no_key(lines, "admitted sender");
      if (control) {
        fuzz_check(sent_.size() == 1 && sent_[0].addr == d.addr &&
                       sent_[0].bytes == response(RELAY_RESULT_SUCCESS),
                   "an admitted control datagram is not answered with one success");
        fuzz_check(lines.size() == 1 && lines[0] == "addr is valid , it's a dup auth request",
                   "admitted control datagram log");
        return;
      }
      fuzz_check(lines.empty(), "forwarding logged something");
      const NodeAddr* other = nullptr;
      for (const RelayNode& n : before_.nodes) {
        if (!(n.addr == d.addr)) {
          other = &n.addr;
          break;
        }
      }
      if (other == nullptr) {
        fuzz_check(sent_.empty(), "data of a lone node was sent somewhere");
      } else {
        fuzz_check(sent_.size() == 1, "data not forwarded exactly once");
        fuzz_check(sent_[0].addr == *other, "data forwarded to the wrong address");
        fuzz_check(sent_[0].bytes == bytes, "data changed on the way");
      }
      return;
    }

    if (!control) {
      check_unchanged("stranger's data");
      check_no_key(lines, "stranger's data");
      fuzz_check(sent_.empty(), "a stranger's data was sent somewhere");
      fuzz_check(lines.size() == 1 && lines[0] == "unknown packet, abort it",
                 "a stranger's data is not logged as unknown");
      return;
    }

    // Admission.
    fuzz_check(sent_.size() == 1 && sent_[0].addr == d.addr,
               "a control datagram is not answered exactly once, to its sender");
    int64_t result = result_of(sent_[0].bytes);
    fuzz_check(result >= 0, "the answer is none of the four responses");
    std::string_view json_text = bytes.substr(1);
    Expected want = model_admission(json_text, d.addr, before_);
    fuzz_check(result == want.result, "admission gave another result than the model");
    fuzz_check(same_nodes(svr_->nodes(), want.after.nodes), "table differs from the model");
    fuzz_check(svr_->cur_room_id() == want.after.cur_room_id, "room differs from the model");
    if (result == RELAY_RESULT_SUCCESS) {
      fuzz_check(admitted(svr_->nodes(), d.addr), "admitted sender missing from the table");
    }
    check_twin(json_text, d.addr, lines);
  }

  // Replays the admission on a twin whose keys are spelled differently: the log, the answer
  // and the resulting table must not depend on the spelling.
  void check_twin(std::string_view json_text, const NodeAddr& from,
                  const std::vector<std::string>& lines) {
    json::Document doc;
    if (!read_auth_json(json_text, &doc).ok()) {
      check_no_key(lines, "refused request");
      return;
    }
    std::string twin_json = write_json(doc, WriteStyle{}, twin_text);
    std::string twin_datagram = std::string(1, static_cast<char>(RELAY_MARKER)) + twin_json;

    MemoryLog twin_log;
    RelaySvr twin(Room{before_.cur_room_id, before_.nodes}, svr_->index, twin_key(kServiceKey),
                  svr_->ip, svr_->port, twin_log, process_stdout(), unlimited_budget(),
                  steady_clock_source(), kUnlimitedLogBudget);
    RecordingSocket twin_socket;
    twin.handle_auth_request(reinterpret_cast<const uint8_t*>(twin_datagram.data()),
                             twin_datagram.size(), from, twin_socket);

    fuzz_check(twin_log.lines() == lines, "the log depends on how a key is spelled");
    fuzz_check(twin_socket.sent.size() == 1 && twin_socket.sent[0].bytes == sent_[0].bytes,
               "the answer depends on how a key is spelled");
    fuzz_check(same_nodes(twin.nodes(), svr_->nodes()) && twin.cur_room_id() == svr_->cur_room_id(),
               "the table depends on how a key is spelled");
  }

  // For turns whose log lines hold nothing from the datagram: the service key cannot be there.
  static void check_no_key(const std::vector<std::string>& lines, std::string_view what) {
    for (const std::string& line : lines) {
      fuzz_check(line.find(kServiceKey) == std::string::npos,
                 std::string(what) + ": the service key is in the log");
    }
  }

  // Line breaks from a peer's texts are escaped, so a line cannot be split or forged.
  static bool valid_log_line(std::string_view line) {
    return line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos;
  }

  std::vector<Datagram> script_;
  size_t next_ = 0;
  RelaySvr* svr_;
  MemoryLog* log_;
  TableState before_;
  std::vector<Datagram> sent_;
};

std::vector<Datagram> split_datagrams(std::string_view input) {
  std::vector<Datagram> out;
  while (!input.empty() && out.size() < kMaxDatagrams) {
    size_t cut = input.find(kRecordSeparator);
    std::string_view record = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    if (record.empty()) continue;
    auto head = static_cast<uint8_t>(record[0]);
    Datagram d;
    d.addr = kSenders[head & 3];
    if ((head & 4) != 0) d.bytes.push_back(static_cast<char>(RELAY_MARKER));
    d.bytes.append(record.substr(1));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Datagram> script =
      split_datagrams(std::string_view(reinterpret_cast<const char*>(data), size));
  MemoryLog log;
  RelaySvr svr(0, kServiceKey, "127.0.0.1", 9000, log, process_stdout(), unlimited_budget(),
               steady_clock_source(), kUnlimitedLogBudget);
  svr.set_answer_budget(AnswerBudget(kUnlimitedAnswerRate, kUnlimitedAnswerRate));
  CheckingSocket socket(std::move(script), &svr, &log);
  CompletionCounter running;
  running.raise();
  // The whole worker after its bind: serve until the script ends, then the way out.
  svr.run_bound(socket, running);
  std::vector<std::string> lines = log.lines();
  fuzz_check(lines.size() == 2 && lines[0].starts_with("udp recv failed:  read udp4") &&
                 lines[1] == "exit 0 relay core process",
             "the way out after the failed receive");
  return 0;
}
