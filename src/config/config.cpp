#include "config/config.hpp"

#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/file.hpp"
#include "platform/json.hpp"
#include "platform/name_fold.hpp"

Config config;

namespace {

constexpr std::string_view kServicesKey = kTopMembers[0];
constexpr std::string_view kMetricsKey = kTopMembers[1];
constexpr std::string_view kReloadKey = kTopMembers[2];
constexpr std::string_view kVersionKey = kTopMembers[3];
constexpr std::string_view kOffloadKey = kTopMembers[4];
static_assert(kMetricsMembers[2] == kServicesKey);

// A member of a service object or of "metrics" that the reading knows: "port", "ip" and "key"
// of a service ("key" is passed over in "metrics"), "services" of "metrics" alone.
enum class ObjectMember { kNone, kPort, kIp, kKey, kMetricsServices };

// In the order of kServiceMembers.
constexpr ObjectMember kServiceMemberIds[] = {ObjectMember::kPort, ObjectMember::kIp,
                                              ObjectMember::kKey};
static_assert(std::size(kServiceMemberIds) == kServiceMembers.size());

// A member name selects by the platform's rule (select_by_name: exact match first, then
// without regard to case under simple case folding, so "KEY" with a Kelvin sign still selects
// "key").
ObjectMember select_service_member(std::string_view name) {
  const std::optional<size_t> i = select_by_name(name, kServiceMembers);
  return i ? kServiceMemberIds[*i] : ObjectMember::kNone;
}

// A top-level member name selects `key` by the same rule.
bool selects(std::string_view name, std::string_view key) {
  return match_name(name, key) != NameMatch::kNone;
}

std::string_view json_key_of(ObjectMember member) {
  if (member == ObjectMember::kMetricsServices) return kServicesKey;
  for (size_t i = 0; i < kServiceMembers.size(); ++i) {
    if (kServiceMemberIds[i] == member) return kServiceMembers[i];
  }
  return {};
}

// Walks a validated document into a Config, and notes in a ConfPlaces where each member stands
// and what became of it. Only three levels carry meaning (the top object; the services array
// and the metrics object; a service object); everything below an unknown member is stepped over
// by its subtree end, so nothing here recurses however deep the document nests.
//
// A type mismatch does not stop the walk: the rest of the document is still decoded, every
// mismatch is noted, and the first is the one reported. Error texts name the kind found, never
// the value, so a key in the wrong place cannot reach the log.
class ConfigWalker {
 public:
  ConfigWalker(const json::Document& doc, ConfPlaces* places) : doc_(doc), places_(*places) {}

  Error walk(Config* out) {
    const uint32_t root = json::Document::kRoot;
    const json::Node& n = doc_.node(root);
    places_.top = n.kind;
    places_.top_at = n.src_off;
    if (n.kind == json::Kind::kObject) {
      for (uint32_t c = json::Document::first_child(root); c < n.end; c = doc_.next_sibling(c)) {
        const std::string_view name = doc_.name(c);
        if (selects(name, kServicesKey)) {
          places_.services_members.push_back(doc_.node(c).src_off);
          decode_services(c, &out->Services);
        } else if (selects(name, kMetricsKey)) {
          places_.metrics_members.push_back(doc_.node(c).src_off);
          decode_metrics(c, &out->Metrics);
        } else if (selects(name, kReloadKey)) {
          decode_setting(c, kReloadKey, &out->Reload, &places_.reload);
        } else if (selects(name, kVersionKey)) {
          decode_setting(c, kVersionKey, &out->Version, &places_.version);
        } else if (selects(name, kOffloadKey)) {
          decode_setting(c, kOffloadKey, &out->Offload, &places_.offload);
        } else {
          places_.unread.push_back({doc_.node(c).src_off, std::string(name)});
        }
      }
    } else if (n.kind != json::Kind::kNull) {
      mismatch(n, "(top level)", MismatchAt::kTopLevel, {}, ConfType::kObject);
    }
    if (places_.mismatches.empty()) return Error();
    const ConfPlaces::Mismatch& first = places_.mismatches.front();
    std::string text = "type mismatch at ";
    text += first.path;
    text += ": found ";
    text += json::kind_name(first.found);
    text += ", expected ";
    text += conf_type_name(first.expected);
    return Error::msg(std::move(text));
  }

 private:
  // A later array is decoded over the existing list position by position, so members absent
  // from an element keep what an earlier "services" left there; the list then takes the later
  // array's length.
  void decode_services(uint32_t i, std::vector<RelayConf>* services) {
    const json::Node& n = doc_.node(i);
    if (n.kind == json::Kind::kNull) {
      services->clear();
      places_.services.clear();
      return;
    }
    if (n.kind != json::Kind::kArray) {
      mismatch(n, std::string(kServicesKey), MismatchAt::kMember, kServicesKey, ConfType::kArray);
      return;
    }
    services->resize(n.count);
    places_.services.resize(n.count);
    size_t pos = 0;
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc_.next_sibling(c), ++pos) {
      const json::Node& e = doc_.node(c);
      places_.services[pos].element = e.src_off;
      if (e.kind == json::Kind::kObject) {
        decode_service(c, pos, &(*services)[pos], &places_.services[pos]);
      } else if (e.kind != json::Kind::kNull) {
        mismatch(e, element_path(pos), MismatchAt::kServiceElement, {}, ConfType::kObject);
      }
    }
  }

  void decode_service(uint32_t i, size_t pos, RelayConf* service, ConfPlaces::Service* place) {
    const json::Node& n = doc_.node(i);
    const std::string owner = element_path(pos);
    Given given(doc_, &places_, false);
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc_.next_sibling(c)) {
      const ObjectMember member = select_service_member(doc_.name(c));
      switch (member) {
        case ObjectMember::kPort:
          decode_port(c, owner, &service->Port, given.note(member, c, &place->port));
          break;
        case ObjectMember::kIp:
          decode_text(c, owner, member, &service->IP, given.note(member, c, &place->ip));
          break;
        case ObjectMember::kKey:
          decode_text(c, owner, member, &service->RelayKey,
                      given.note(member, c, &place->key));
          break;
        default:  // kNone: select_service_member selects no other member
          place->unread.push_back({doc_.node(c).src_off, std::string(doc_.name(c))});
          break;
      }
    }
  }

  // "metrics" is read as a service is, with "port" and "ip" only (a "key" here is a member the
  // server passes over), and "services", a string. null turns the endpoint off again; a later
  // object is decoded over an earlier one.
  void decode_metrics(uint32_t i, std::optional<MetricsConf>* metrics) {
    const json::Node& n = doc_.node(i);
    if (n.kind == json::Kind::kNull) {
      metrics->reset();
      places_.metrics.reset();
      return;
    }
    if (n.kind != json::Kind::kObject) {
      mismatch(n, std::string(kMetricsKey), MismatchAt::kMember, kMetricsKey, ConfType::kObject);
      return;
    }
    MetricsConf& m = metrics->has_value() ? **metrics : metrics->emplace();
    // emplace() with no argument trips clang's check of the nested struct's default
    // constructor (std::optional's is_constructible is taken while ConfPlaces is incomplete).
    if (!places_.metrics) places_.metrics.emplace(ConfPlaces::Metrics{});
    ConfPlaces::Metrics& place = *places_.metrics;
    place.at = n.src_off;
    const std::string owner(kMetricsKey);
    Given given(doc_, &places_, true);
    for (uint32_t c = json::Document::first_child(i); c < n.end; c = doc_.next_sibling(c)) {
      const std::string_view name = doc_.name(c);
      const ObjectMember member = selects(name, kServicesKey) ? ObjectMember::kMetricsServices
                                                              : select_service_member(name);
      if (member == ObjectMember::kPort) {
        decode_port(c, owner, &m.Port, given.note(member, c, &place.port));
      } else if (member == ObjectMember::kIp) {
        decode_text(c, owner, member, &m.IP, given.note(member, c, &place.ip));
      } else if (member == ObjectMember::kMetricsServices) {
        std::string text;  // null leaves what was there, as for "port" and "ip"
        decode_text(c, owner, member, &text, given.note(member, c, &place.services));
        if (doc_.node(c).kind == json::Kind::kString) m.Services = std::move(text);
      } else {
        place.unread.push_back({doc_.node(c).src_off, std::string(doc_.name(c))});
      }
    }
  }

  // A top-level member of one value, a text or true/false: null clears it, as for "metrics";
  // the later of two counts.
  template <typename T>
  void decode_setting(uint32_t i, std::string_view key, std::optional<T>* value,
                      ConfPlaces::Setting* place) {
    const json::Node& n = doc_.node(i);
    place->given.push_back(n.src_off);
    if (n.kind == json::Kind::kNull) {
      value->reset();
      place->value = {};
      return;
    }
    bool good = false;
    ConfType expected = ConfType::kString;
    if constexpr (std::is_same_v<T, bool>) {
      expected = ConfType::kBool;
      good = n.kind == json::Kind::kTrue || n.kind == json::Kind::kFalse;
      if (good) *value = n.kind == json::Kind::kTrue;
    } else {
      good = n.kind == json::Kind::kString;
      if (good) *value = std::string(doc_.text(i));
    }
    if (!good) mismatch(n, std::string(key), MismatchAt::kMember, key, expected);
    place->value = {n.src_off, !good};
  }

  // The members one object has given so far: an occurrence after the first is noted as a
  // repeat.
  class Given {
   public:
    Given(const json::Document& doc, ConfPlaces* places, bool in_metrics)
        : doc_(doc), places_(*places), in_metrics_(in_metrics) {}
    ConfPlaces::Member* note(ObjectMember m, uint32_t i, ConfPlaces::Member* place) {
      bool& seen = seen_[static_cast<size_t>(m)];
      if (seen) places_.repeats.push_back({doc_.node(i).src_off, json_key_of(m), in_metrics_});
      seen = true;
      return place;
    }

   private:
    const json::Document& doc_;
    ConfPlaces& places_;
    const bool in_metrics_;
    bool seen_[static_cast<size_t>(ObjectMember::kMetricsServices) + 1] = {};  // by ObjectMember
  };

  // `owner` is the path of the object that holds the member, for a mismatch text.
  void decode_port(uint32_t i, const std::string& owner, int64_t* port,
                   ConfPlaces::Member* place) {
    const json::Node& n = doc_.node(i);
    if (n.kind == json::Kind::kNull) return;
    // A port is taken only from a literal written as an integer within int64: "1.0" and
    // "1e3" have whole values but are refused.
    const std::optional<int64_t> v =
        n.kind == json::Kind::kNumber ? json::integer_literal(doc_.text(i)) : std::nullopt;
    if (v) *port = *v;
    settle(n, owner, ObjectMember::kPort, v.has_value(), ConfType::kInt64, place);
  }

  void decode_text(uint32_t i, const std::string& owner, ObjectMember member, std::string* text,
                   ConfPlaces::Member* place) {
    const json::Node& n = doc_.node(i);
    if (n.kind == json::Kind::kNull) return;
    const bool good = n.kind == json::Kind::kString;
    if (good) *text = doc_.text(i);
    settle(n, owner, member, good, ConfType::kString, place);
  }

  // A member's value that was read (well or not): it is now the one that counts.
  void settle(const json::Node& n, const std::string& owner, ObjectMember member, bool good,
              ConfType expected, ConfPlaces::Member* place) {
    if (!good) {
      mismatch(n, member_path(owner, member), MismatchAt::kMember, json_key_of(member), expected);
    }
    place->at = n.src_off;
    place->mismatch = !good;
  }

  // Paths use the members' own JSON keys, whatever case the file wrote them in.
  static std::string element_path(size_t pos) {
    std::string path(kServicesKey);
    path += '[';
    path += std::to_string(pos);
    path += ']';
    return path;
  }

  static std::string member_path(const std::string& owner, ObjectMember member) {
    std::string path = owner;
    path += '.';
    path += json_key_of(member);
    return path;
  }

  void mismatch(const json::Node& n, std::string path, MismatchAt at, std::string_view member,
                ConfType expected) {
    places_.mismatches.push_back({n.src_off, n.kind, at, member, expected, std::move(path)});
  }

  const json::Document& doc_;
  ConfPlaces& places_;
};

}  // namespace

std::string_view conf_type_name(ConfType type) {
  switch (type) {
    case ConfType::kObject:
      return "object";
    case ConfType::kArray:
      return "array";
    case ConfType::kInt64:
      return "int64";
    case ConfType::kString:
      return "string";
    case ConfType::kBool:
      return "bool";
  }
  return {};
}

std::optional<ServiceSeries> metrics_services(const MetricsConf& m) {
  if (!m.Services) return ServiceSeries::kAll;
  static constexpr std::string_view kTexts[] = {"all", "active", "none"};
  static constexpr ServiceSeries kValues[] = {ServiceSeries::kAll, ServiceSeries::kActive,
                                              ServiceSeries::kNone};
  const std::optional<size_t> i = select_by_name(*m.Services, kTexts);
  if (!i) return std::nullopt;
  return kValues[*i];
}

std::optional<ReloadTrigger> reload_trigger(const Config& c) {
  if (!c.Reload) return std::nullopt;
  static constexpr std::string_view kTexts[] = {"signal", "watch"};
  static constexpr ReloadTrigger kValues[] = {ReloadTrigger::kSignal, ReloadTrigger::kWatch};
  const std::optional<size_t> i = select_by_name(*c.Reload, kTexts);
  if (!i) return std::nullopt;
  return kValues[*i];
}

Error decode_relay_conf(std::string_view bytes, Config* out, ConfPlaces* places) {
  ConfPlaces scratch;
  ConfPlaces& p = places != nullptr ? *places : scratch;
  p = ConfPlaces{};
  json::Document doc;
  // Defaults on purpose: nesting up to 10000 deep, and a number too large for a double is
  // still well-formed (it only matters where a port is expected, and there it is refused as
  // out of range).
  p.syntax = json::read(bytes, json::ParseOptions{}, &doc);
  if (!p.syntax.ok()) return Error::msg(p.syntax.text());
  return ConfigWalker(doc, &p).walk(out);
}

Error init_relay_conf(const std::string& path, LogSink& log) {
  std::string bytes;
  if (Error err = read_file(path, &bytes); !err.ok()) {
    log_line(log, "Error reading file:", err);
    return err;
  }
  // Decoding straight into the process-wide config is safe: the reader validates the whole
  // input before anything is stored, so a syntax fault leaves config as it was. A file that
  // reads but whose decoding does not fit in memory is a parsing failure; what was stored is
  // dropped.
  Error err;
  try {
    err = decode_relay_conf(bytes, &config);
  } catch (const std::bad_alloc&) {
    std::string().swap(bytes);
    config = Config();
    err = Error::from_errno("decode", ENOMEM);
  }
  if (!err.ok()) {
    log_line(log, "Error parsing JSON:", err);
    return err;
  }
  return Error();
}
