/*
 * Reads the first YAML document of a text into a Json tree and, if it is grouped into sections,
 * rewrites it as the flat keys the configuration decoder knows. Parse checks the size and lets
 * Builder turn libyaml's events into the tree, under limits on depth, nodes and scalar bytes.
 * Builder keeps one Frame per open collection; a finished value goes to the frame on top of the
 * stack or becomes the root. Parse then calls flatten when isSectioned says so, and returns the
 * original tree together with the fields to decode.
 */
#include "base/configdocument/configdocument.h"

#include <yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessaro::configdocument {

namespace {

// What the shorthand !! stands for. libyaml hands tags over in expanded form, so !!int arrives as
// this prefix followed by int.
constexpr const char* kTagPrefix = "tag:yaml.org,2002:";

bool isDigits(std::string_view s, int base) {
  // No digits is not a number, which keeps a lone "-" or "+" as text.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = false;
    if (base == 2) ok = c == '0' || c == '1';
    else if (base == 8) ok = c >= '0' && c <= '7';
    else if (base == 10) ok = c >= '0' && c <= '9';
    else ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Integer forms of the YAML 1.2 core schema plus 0b and 0o, as the common
// Go reader accepts them: [-+]?[0-9]+, [-+]?0x.., [-+]?0o.., [-+]?0b...
std::optional<Json> resolveInt(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // "-0x1F" loses its sign and prefix and is read as 1F in base 16, giving -31. The size test
  // leaves a bare "0x" in base 10, where the x fails. A leading zero alone does not mean octal:
  // "010" is ten.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  }
  if (!isDigits(body, base)) return std::nullopt;
  std::string digits(body);
  // strtoull reports overflow only through errno and does not clear it on success, so an old
  // ERANGE would otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  // Too large for 64 bits is not an integer here. An untagged scalar then goes on to resolveFloat
  // and becomes a float, while one tagged !!int is refused.
  if (errno == ERANGE) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) return Json(static_cast<int64_t>(magnitude));
    return Json(static_cast<uint64_t>(magnitude));
  }
  if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) return Json(-static_cast<int64_t>(magnitude));
  // The magnitude of INT64_MIN does not fit in int64_t, so it cannot be produced by negating as in
  // the line above.
  if (magnitude == static_cast<unsigned long long>(INT64_MAX) + 1) return Json(INT64_MIN);
  return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan words.
std::optional<Json> resolveFloat(std::string_view s) {
  static const std::unordered_map<std::string_view, double> words = {
      {".inf", INFINITY},   {".Inf", INFINITY},   {".INF", INFINITY},   {"+.inf", INFINITY},
      {"+.Inf", INFINITY},  {"+.INF", INFINITY},  {"-.inf", -INFINITY}, {"-.Inf", -INFINITY},
      {"-.INF", -INFINITY}, {".nan", NAN},        {".NaN", NAN},        {".NAN", NAN},
  };
  if (auto it = words.find(s); it != words.end()) return Json(it->second);
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  // At least one digit is needed on either side of the dot: "1." and ".5" are numbers, "." and "-"
  // are text.
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (intDigits == 0 && !dot) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    // An exponent without digits, as in "1e", makes the whole scalar text.
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string text(s);
  // Copied because strtod needs a terminated text. A value out of range, such as 1e999, becomes
  // infinity and is caught later by encodable.
  return Json(std::strtod(text.c_str(), nullptr));
}

std::optional<Json> resolveNull(std::string_view s) {
  // A key with nothing after its colon arrives as an empty plain scalar and so becomes null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Json(nullptr);
  return std::nullopt;
}

std::optional<Json> resolveBool(std::string_view s) {
  // Only these spellings are booleans; yes, no, on and off stay text.
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  return std::nullopt;
}

// The value of one scalar event; nullopt when an explicit tag does not fit
// the text (for example !!int on "abc").
std::optional<Json> resolveScalar(const yaml_event_t& event) {
  // Taken with its length, because a quoted scalar can contain a zero byte.
  std::string_view text(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
  const char* tagText = reinterpret_cast<const char*>(event.data.scalar.tag);
  std::string_view tag = tagText ? std::string_view(tagText) : std::string_view();
  if (!tag.empty() && tag != "!") {
    if (!tag.starts_with(kTagPrefix)) return Json(std::string(text));  // a local tag: keep the text
    std::string_view kind = tag.substr(std::string_view(kTagPrefix).size());
    if (kind == "null") return resolveNull(text);
    if (kind == "bool") return resolveBool(text);
    if (kind == "int") return resolveInt(text);
    if (kind == "float") {
      if (auto f = resolveFloat(text)) return f;
      // resolveFloat already reads plain decimal digits, so this serves the prefixed forms:
      // !!float 0x10 becomes 16.0.
      if (auto i = resolveInt(text)) return Json(i->get<double>());
      return std::nullopt;
    }
    // Other tags of the YAML namespace keep the text as it is, so !!str 123 is the string "123".
    return Json(std::string(text));
  }
  // The tag "!" and any quoted or block style mean text, so a quoted "123" or "true" is never
  // converted.
  if (tag == "!" || event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return Json(std::string(text));
  if (auto v = resolveNull(text)) return v;
  if (auto v = resolveBool(text)) return v;
  // Integers must be tried before floats, since resolveFloat accepts "42" as well. As a float it
  // would be refused by the decoder for every whole-number field.
  if (auto v = resolveInt(text)) return v;
  if (auto v = resolveFloat(text)) return v;
  return Json(std::string(text));
}

// What an anchor stands for, with the cost of repeating it.
struct Anchored {
  Json value;
  // Counts the anchored node itself and everything below it, so a scalar has 1.
  size_t nodes = 0;
  int height = 0;  // levels below the anchored node
  size_t scalarBytes = 0;
};

// One mapping or list whose end has not been read yet. pendingKey and keys are used by mappings
// only. Once the end event comes, the frame leaves the stack and its value moves into the parent.
struct Frame {
  Json value;
  bool isMap = false;
  int depth = 0;
  std::string anchor;
  size_t nodesAtStart = 0;
  size_t bytesAtStart = 0;
  // Levels below this node so far, raised by attach with each child; an empty collection has 0.
  int height = 0;
  // Holds a key between its own event and that of its value, and is how a mapping knows which of
  // the two comes next.
  std::optional<std::string> pendingKey;
  std::unordered_set<std::string> keys;
};

class Builder {
 public:
  explicit Builder(std::string_view data) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps the pointer and does not copy the text, so the data given to the constructor
    // must stay alive until run has returned.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  // parser_ owns memory that the destructor releases; a copy would release it twice.
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The first document's root, or null for a stream without one.
  Result<Json> run() {
    while (true) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return Fail(ErrInvalidDocument);
      // Releases the event at the end of each turn of the loop, including the returns on error.
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&event, yaml_event_delete);
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          return Json(nullptr);
        case YAML_DOCUMENT_END_EVENT:
          // Only the first document counts, as with the usual readers.
          return root_ ? std::move(*root_) : Json(nullptr);
        case YAML_SCALAR_EVENT:
          if (auto err = scalar(event)) return Fail(err);
          break;
        case YAML_ALIAS_EVENT:
          if (auto err = alias(event)) return Fail(err);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          if (auto err = start(event)) return Fail(err);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (auto err = end()) return Fail(err);
          break;
        // Stream and document start events carry nothing to build.
        default:
          break;
      }
    }
  }

 private:
  static std::string anchorName(const yaml_char_t* anchor) {
    return anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string();
  }

  bool expectingKey() const { return !stack_.empty() && stack_.back().isMap && !stack_.back().pendingKey; }
  int nextDepth() const { return stack_.empty() ? 0 : stack_.back().depth + 1; }

  Error takeKey(const Json& key) {
    // The key is judged after its type has been resolved, so the plain keys 1, true and ~ are
    // refused, while a quoted "1" is accepted.
    if (!key.is_string()) return ErrInvalidKey;
    const std::string& text = key.get_ref<const std::string&>();
    if (text.size() > kMaxKeyBytes) return ErrInvalidKey;
    Frame& parent = stack_.back();
    if (!parent.keys.insert(text).second) return ErrInvalidDocument;  // duplicate key
    parent.pendingKey = text;
    return {};
  }

  // Counts one value node (and the nodes an alias expands to) and checks
  // the limits before anything is built.
  Error count(int depth, size_t nodes, int height, size_t bytes) {
    nodes_ += nodes;
    bytes_ += bytes;
    // An alias placed at depth 3 whose target has height 2 reaches depth 5, and it is that sum
    // that must stay within the limit. The totals are not taken back on failure, because any error
    // ends run.
    if (depth + height > kMaxDepth || nodes_ > kMaxNodes || bytes_ > kMaxExpandedScalarBytes) {
      return ErrComplexityLimit;
    }
    return {};
  }

  void attach(Json value, int height) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    // A scalar child has height 0 and gives its parent 1; a list holding a list of scalars gets 2.
    parent.height = std::max(parent.height, height + 1);
    if (parent.isMap) {
      // push_back: ordered_json's own insertion searches linearly, and the
      // duplicate check already ran against the frame's key set.
      parent.value.get_ref<Json::object_t&>().push_back({std::move(*parent.pendingKey), std::move(value)});
      parent.pendingKey.reset();
    } else {
      parent.value.push_back(std::move(value));
    }
  }

  Error scalar(const yaml_event_t& event) {
    std::optional<Json> value = resolveScalar(event);
    if (!value) return ErrInvalidDocument;
    size_t bytes = event.data.scalar.length;
    std::string anchor = anchorName(event.data.scalar.anchor);
    // Stored before the test for a key, so an anchor set on a key can be used by later aliases
    // too. The value is copied, since it is moved into the tree below. Defining a name again
    // replaces the earlier target for the aliases that follow.
    if (!anchor.empty()) anchors_[anchor] = Anchored{*value, 1, 0, bytes};
    // Keys return here and are therefore not counted as nodes or scalar bytes; takeKey limits
    // their length instead.
    if (expectingKey()) return takeKey(*value);
    if (auto err = count(nextDepth(), 1, 0, bytes)) return err;
    attach(std::move(*value), 0);
    return {};
  }

  Error alias(const yaml_event_t& event) {
    // A collection's anchor is stored only by end(), so an alias inside that same collection finds
    // nothing, or an earlier anchor of the same name. The tree can therefore never contain itself.
    auto it = anchors_.find(anchorName(event.data.alias.anchor));
    if (it == anchors_.end()) return ErrInvalidDocument;
    const Anchored& target = it->second;
    if (expectingKey()) return takeKey(target.value);
    // The alias is charged for its full expansion before the copy is made: a target of 1000 nodes
    // used ten times adds 10000 nodes.
    if (auto err = count(nextDepth(), target.nodes, target.height, target.scalarBytes)) return err;
    attach(target.value, target.height);
    return {};
  }

  Error start(const yaml_event_t& event) {
    if (expectingKey()) return ErrInvalidKey;  // a mapping or list as a key
    int depth = nextDepth();
    if (auto err = count(depth, 1, 0, 0)) return err;
    Frame frame;
    frame.isMap = event.type == YAML_MAPPING_START_EVENT;
    frame.value = frame.isMap ? Json::object() : Json::array();
    frame.depth = depth;
    frame.anchor = anchorName(frame.isMap ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
    // count has already added this collection's own node, hence the minus one. If 5 nodes came
    // before, nodes_ is now 6 and 5 is stored; after two scalars nodes_ is 8, and end() gets 3,
    // the list and its two elements.
    frame.nodesAtStart = nodes_ - 1;
    frame.bytesAtStart = bytes_;
    stack_.push_back(std::move(frame));
    return {};
  }

  Error end() {
    if (stack_.empty()) return ErrInvalidDocument;
    Frame frame = std::move(stack_.back());
    // The frame must be off the stack before attach runs, so that the top of the stack is its
    // parent, or the stack is empty and the value becomes the root.
    stack_.pop_back();
    // A mapping cannot close while a key still waits for its value.
    if (frame.pendingKey) return ErrInvalidDocument;
    if (!frame.anchor.empty()) {
      const size_t nodes = nodes_ - frame.nodesAtStart;
      const size_t bytes = bytes_ - frame.bytesAtStart;
      // An anchored collection is kept as a full copy for its aliases. The
      // copies are not part of the tree, so the expansion counts above miss
      // them, and nested anchored collections copy the same content once per
      // level: they get a budget of the same size of their own.
      copiedNodes_ += nodes;
      copiedBytes_ += bytes;
      if (copiedNodes_ > kMaxNodes || copiedBytes_ > kMaxExpandedScalarBytes) return ErrComplexityLimit;
      // Copies the value, so this has to come before the move into attach.
      anchors_[frame.anchor] = Anchored{frame.value, nodes, frame.height, bytes};
    }
    attach(std::move(frame.value), frame.height);
    return {};
  }

  yaml_parser_t parser_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<Json> root_;
  // Running totals for the tree with its aliases expanded. start() and end() take differences of
  // them to measure a single collection.
  size_t nodes_ = 0;
  size_t bytes_ = 0;
  size_t copiedNodes_ = 0;  // kept in anchored copies of collections
  size_t copiedBytes_ = 0;
};

const char* const kSectionKeys[] = {"server",     "auth",          "network",     "logging",
                                    "connection", "route_monitor", "performance", "security"};

bool isSectioned(const Json& root) {
  // One of these keys at the top level is enough to treat the whole document as sectioned.
  for (const char* key : kSectionKeys) {
    if (root.contains(key)) return true;
  }
  // "language" is a plain setting in a flat document and a section in the other form, so only an
  // object under it counts.
  auto it = root.find("language");
  return it != root.end() && it->is_object();
}

struct FlatPair {
  const char* path;
  const char* key;
};

// The only route from these nested settings to the record: a nested setting without a row here is
// lost when flatten runs. The key must be a name listed in visitFields for Config, and can differ
// from the last part of the path, as with add_default_route and set_default_route.
const FlatPair kFlatPairs[] = {
    {"server.host", "server_host"},
    {"server.port", "server_port"},
    {"auth.username", "username"},
    {"auth.password", "password"},
    {"network.mtu", "mtu"},
    {"network.manage_ipv6", "manage_ipv6"},
    {"network.physical_interface", "physical_interface"},
    {"network.dns.servers", "dns"},
    {"network.dns.override_server_dns", "override_server_dns"},
    {"network.routing.protect_local_network", "protect_local_network"},
    {"network.routing.protect_management_ssh", "protect_management_ssh"},
    {"network.routing.add_default_route", "set_default_route"},
    {"network.routing.route_metric", "route_metric"},
    {"network.routing.exclude_routes", "exclude_routes"},
    {"network.routing.exclude_routes_url", "exclude_routes_url"},
    {"logging.level", "log_level"},
    {"logging.file", "log_file"},
    {"language.locale", "language"},
    {"connection.daemon", "daemon"},
    {"connection.max_reconnect_tries", "max_reconnect_tries"},
    {"connection.reconnect_delay", "reconnect_delay"},
    {"route_monitor.enabled", "enable_route_monitor"},
    {"route_monitor.check_interval", "route_monitor_interval"},
    {"route_monitor.recovery_cooldown", "route_recovery_cooldown"},
    {"route_monitor.max_recovery_fail", "max_route_recovery_fail"},
    {"route_monitor.verify_after_recovery", "verify_after_recovery"},
    {"performance.stats_interval", "stats_interval"},
    {"security.verify_certificate", "verify_cert"},
};

bool isInteger(const Json& v) { return v.is_number_integer(); }
bool isZeroInteger(const Json& v) {
  return v.is_number_unsigned() ? v.get<uint64_t>() == 0 : v.is_number_integer() && v.get<int64_t>() == 0;
}
// Unsigned numbers are excluded first, because one above the int64_t maximum would read as
// negative.
bool isNegativeInteger(const Json& v) { return v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0; }
bool isEmptyString(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }
bool isEmptyList(const Json& v) { return v.is_array() && v.empty(); }
bool isNonEmptyList(const Json& v) { return v.is_array() && !v.empty(); }

// Tells which values count as not set, so that the default stays in force. Zero is dropped except
// for route_metric, where it is a valid choice. A negative mtu is dropped too, but a negative
// server_port is passed on and refused by Validate. Booleans are kept, so an explicit false takes
// effect.
bool dropFlatValue(std::string_view key, const Json& v) {
  if (v.is_null()) return true;
  if (isZeroInteger(v) && key != "route_metric") return true;
  if (isNegativeInteger(v) && (key == "mtu" || key == "route_monitor_interval" || key == "route_recovery_cooldown" ||
                               key == "max_route_recovery_fail" || key == "stats_interval")) {
    return true;
  }
  return isEmptyString(v) || isEmptyList(v);
}

void setKey(Json& object, const std::string& key, Json value) { object[key] = std::move(value); }

Json rebuildDnsProxy(const Json& section) {
  Json out = Json::object();
  for (const auto& [key, value] : section.items()) {
    // An empty default_group is passed on and can replace the default, unlike other empty strings.
    if (isEmptyString(value) && key != "default_group") continue;
    if (isInteger(value) && (isZeroInteger(value) || isNegativeInteger(value))) continue;
    if (isEmptyList(value)) continue;
    out[key] = value;
  }
  // Fills the missing list of a pair from the one that is there. With only cn_upstreams given,
  // local_upstreams gets the same entries; with both given, neither is touched. Empty lists were
  // dropped above and so count as missing.
  auto alias = [&out](const char* first, const char* second) {
    bool firstList = out.contains(first) && isNonEmptyList(out[first]);
    bool secondList = out.contains(second) && isNonEmptyList(out[second]);
    if (firstList && !secondList) out[second] = out[first];
    if (!firstList && secondList) out[first] = out[second];
  };
  alias("local_upstreams", "cn_upstreams");
  alias("remote_upstreams", "global_upstreams");
  return out;
}

// Go's encoder refuses NaN and infinities, so such a document cannot become
// the JSON that the record is decoded from.
bool encodable(const Json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& child : v) {
      if (!encodable(child)) return false;
    }
  }
  return true;
}

}  // namespace

// Follows a dotted path one key at a time: "network.dns.servers" looks up network, then dns, then
// servers. The result is null if a part is missing or a value on the way is not an object.
// Otherwise it points into root and is valid only while root lives unchanged.
const Json* at(const Json& root, std::string_view path) {
  const Json* current = &root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!current->is_object()) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

Json flatten(const Json& root) {
  Json flat = Json::object();
  for (const char* key : {"device_id", "account_id", "route_sync", "gateway", "lan_pair_visitor", "dns_proxy",
                          "physical_interface"}) {
    if (auto it = root.find(key); it != root.end()) setKey(flat, key, *it);
  }
  // These five are set before the pairs are applied, so a value in the document replaces them.
  // Without one, they override whatever DefaultConfig holds.
  setKey(flat, "override_server_dns", false);
  setKey(flat, "manage_ipv6", false);
  setKey(flat, "protect_management_ssh", false);
  setKey(flat, "daemon", false);
  setKey(flat, "language", "en");
  for (const FlatPair& pair : kFlatPairs) {
    const Json* value = at(root, pair.path);
    if (!value || dropFlatValue(pair.key, *value)) continue;
    setKey(flat, pair.key, *value);
  }
  // Reached when the document gives no usable add_default_route. An enabled gateway, route sync or
  // visitor then turns the default route off. An explicit true stays, and Validate refuses it
  // together with an enabled gateway or visitor.
  if (!flat.contains("set_default_route")) {
    for (const char* path : {"gateway.enabled", "route_sync.enabled", "lan_pair_visitor.enabled"}) {
      const Json* value = at(root, path);
      if (value && value->is_boolean() && value->get<bool>()) {
        setKey(flat, "set_default_route", false);
        break;
      }
    }
  }
  // A dns_proxy that is not an object is left as it is, for the decoder to judge.
  if (auto it = flat.find("dns_proxy"); it != flat.end() && it->is_object()) *it = rebuildDnsProxy(*it);
  return flat;
}

Result<Document> Parse(std::string_view data) {
  if (data.empty() || data.size() > kMaxDocumentBytes) return Fail(ErrSizeLimit);
  Builder builder(data);
  Result<Json> root = builder.run();
  if (!root) return Fail(root.error());
  // A stream without a document gives null and is refused here, as are a list, a single scalar and
  // an empty mapping.
  if (!root->is_object() || root->empty()) return Fail(ErrInvalidDocument);
  Document doc;
  doc.Nested = isSectioned(*root);
  // Copied rather than moved in the flat case, because the root is still needed for Original
  // below.
  doc.Fields = doc.Nested ? flatten(*root) : *root;
  // Only Fields is tested, since that is the part turned into JSON; a .inf in a setting that
  // flatten does not carry over is no obstacle.
  if (!encodable(doc.Fields)) return Fail(ErrInvalidDocument);
  doc.Original = std::move(*root);
  return doc;
}

}  // namespace tessaro::configdocument
