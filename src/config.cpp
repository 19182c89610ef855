#include "config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.hpp"
#include "platform/json.hpp"
#include "platform/name_fold.hpp"

Config config;

namespace {

constexpr std::string_view kServicesKey = "services";

enum class ServiceMember { kNone, kPort, kIp, kKey };

struct ServiceKey {
  std::string_view json_key;
  ServiceMember member;
};

constexpr ServiceKey kServiceKeys[] = {
    {"port", ServiceMember::kPort},
    {"ip", ServiceMember::kIp},
    {"key", ServiceMember::kKey},
};

// A member name selects by exact match first and only then without regard to case (simple
// case folding, so "KEY" with a Kelvin sign still selects "key").
ServiceMember select_service_member(std::string_view name) {
  for (const ServiceKey& k : kServiceKeys) {
    if (name == k.json_key) return k.member;
  }
  for (const ServiceKey& k : kServiceKeys) {
    if (equal_fold_ascii(name, k.json_key)) return k.member;
  }
  return ServiceMember::kNone;
}

bool selects_services(std::string_view name) {
  return name == kServicesKey || equal_fold_ascii(name, kServicesKey);
}

std::string_view json_key_of(ServiceMember member) {
  for (const ServiceKey& k : kServiceKeys) {
    if (k.member == member) return k.json_key;
  }
  return {};
}

// Walks a validated document into a Config. Only three levels carry meaning (the top object,
// the services array, a service object); everything below an unknown member is stepped over
// by its subtree end, so nothing here recurses however deep the document nests.
//
// A type mismatch does not stop the walk: the rest of the document is still decoded and the
// first mismatch is the one reported. Error texts name the kind found, never the value, so a
// key in the wrong place cannot reach the log.
class ConfigWalker {
 public:
  explicit ConfigWalker(const json::Document& doc) : doc_(doc) {}

  Error walk(Config* out) {
    const uint32_t root = json::Document::kRoot;
    const json::Node& n = doc_.node(root);
    if (n.kind == json::Kind::kObject) {
      for (uint32_t c = json::Document::first_child(root); c < n.end; c = doc_.next_sibling(c)) {
        if (selects_services(doc_.name(c))) decode_services(c, &out->Services);
      }
    } else if (n.kind != json::Kind::kNull) {
      mismatch(n.kind, "(top level)", "object");
    }
    return first_mismatch_;
  }

 private:
  // A later array is decoded over the existing list position by position, so members absent
  // from an element keep what an earlier "services" left there; the list then takes the later
  // array's length.
  void decode_services(uint32_t i, std::vector<RelayConf>* services) {
    const json::Node& n = doc_.node(i);
    if (n.kind == json::Kind::kNull) {
      services->clear();
      return;
    }
    if (n.kind != json::Kind::kArray) {
      mismatch(n.kind, kServicesKey, "array");
      return;
    }
    services->resize(n.count);
    size_t pos = 0;
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc_.next_sibling(c), ++pos) {
      const json::Kind kind = doc_.node(c).kind;
      if (kind == json::Kind::kObject) {
        decode_service(c, pos, &(*services)[pos]);
      } else if (kind != json::Kind::kNull) {
        mismatch(kind, element_path(pos), "object");
      }
    }
  }

  void decode_service(uint32_t i, size_t pos, RelayConf* service) {
    const json::Node& n = doc_.node(i);
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc_.next_sibling(c)) {
      const ServiceMember member = select_service_member(doc_.name(c));
      switch (member) {
        case ServiceMember::kNone:
          break;
        case ServiceMember::kPort:
          decode_port(c, pos, &service->Port);
          break;
        case ServiceMember::kIp:
          decode_text(c, pos, member, &service->IP);
          break;
        case ServiceMember::kKey:
          decode_text(c, pos, member, &service->RelayKey);
          break;
      }
    }
  }

  void decode_port(uint32_t i, size_t pos, int64_t* port) {
    const json::Node& n = doc_.node(i);
    if (n.kind == json::Kind::kNull) return;
    // A port is taken only from a literal written as an integer within int64: "1.0" and
    // "1e3" have whole values but are refused.
    const std::optional<int64_t> v =
        n.kind == json::Kind::kNumber ? json::integer_literal(doc_.text(i)) : std::nullopt;
    if (!v) {
      mismatch(n.kind, member_path(pos, ServiceMember::kPort), "int64");
      return;
    }
    *port = *v;
  }

  void decode_text(uint32_t i, size_t pos, ServiceMember member, std::string* text) {
    const json::Node& n = doc_.node(i);
    if (n.kind == json::Kind::kNull) return;
    if (n.kind != json::Kind::kString) {
      mismatch(n.kind, member_path(pos, member), "string");
      return;
    }
    *text = doc_.text(i);
  }

  // Paths use the members' own JSON keys, whatever case the file wrote them in.
  static std::string element_path(size_t pos) {
    std::string path(kServicesKey);
    path += '[';
    path += std::to_string(pos);
    path += ']';
    return path;
  }

  static std::string member_path(size_t pos, ServiceMember member) {
    std::string path = element_path(pos);
    path += '.';
    path += json_key_of(member);
    return path;
  }

  void mismatch(json::Kind found, std::string_view path, std::string_view expected) {
    if (!first_mismatch_.ok()) return;
    std::string text = "type mismatch at ";
    text += path;
    text += ": found ";
    text += json::kind_name(found);
    text += ", expected ";
    text += expected;
    first_mismatch_ = Error::msg(std::move(text));
  }

  const json::Document& doc_;
  Error first_mismatch_;
};

}  // namespace

std::string_view service_member_key(std::string_view name) {
  return json_key_of(select_service_member(name));
}

bool is_services_key(std::string_view name) { return selects_services(name); }

Error decode_relay_conf(std::string_view bytes, Config* out) {
  json::Document doc;
  // Defaults on purpose: nesting up to 10000 deep, and a number too large for a double is
  // still well-formed (it only matters where a port is expected, and there it is refused as
  // out of range).
  if (Error err = json::parse(bytes, json::ParseOptions{}, &doc); !err.ok()) return err;
  return ConfigWalker(doc).walk(out);
}

Error init_relay_conf(const std::string& conf, LogSink& log) {
  std::string bytes;
  if (Error err = read_file(conf, &bytes); !err.ok()) {
    log_line(log, "Error reading file:", err);
    return err;
  }
  // Decoding straight into the process-wide config is safe: the reader validates the whole
  // input before anything is stored, so a syntax fault leaves config as it was.
  if (Error err = decode_relay_conf(bytes, &config); !err.ok()) {
    log_line(log, "Error parsing JSON:", err);
    return err;
  }
  return Error();
}
