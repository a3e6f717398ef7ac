// Loading a configuration file onto the defaults and saving a record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <string>

#include "base/advanced_platform.h"
#include "base/atomic_file.h"
#include "base/config.h"
#include "base/config_file_internal.h"
#include "base/configdocument/configdocument.h"
#include "base/i18n.h"
#include "base/route_feed.h"
#include "base/unique_fd.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

const Error ErrConfigTooLarge = Error::Sentinel("configuration too large for its reader");

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// JSON documents get the YAML reader's limits: the same size, and the same
// depth (the YAML top-level mapping is depth 0 with 32 levels below it,
// that is 33 nested containers).
const JsonLimits kConfigJsonLimits{configdocument::kMaxDocumentBytes, configdocument::kMaxDepth + 1};

Result<std::string> readConfigFile(const std::string& filename) {
  // A file the user names: a link is followed, a FIFO or device refused.
  auto opened = openRegularFile(filename, O_RDONLY, FinalLink::kFollow);
  if (!opened) return Fail(opened.error());
  UniqueFd fd(*opened);
  auto data = readLimitedFile(fd.get(), configdocument::kMaxDocumentBytes);
  if (!data) {
    // Too large is the document readers' refusal, as for a document given whole.
    if (errorIs(data.error(), ErrFileTooLarge)) {
      const Error fault = fileTooLargeError(fd.get(), filename, configdocument::kMaxDocumentBytes);
      return Fail(Error::WithCauses(fault.message() + ": " + configdocument::ErrSizeLimit.message(),
                                    {configdocument::ErrSizeLimit, fault}));
    }
    return Fail(Error::Wrap("read " + filename, data.error()));
  }
  return data;
}

// A document refused by the YAML reader, named with what is wrong with it
// as far as the reader tells, before the reader's own code; an error of
// decoding its settings names the file before the decoder's text.
Error configDocumentFault(const std::string& filename, std::string_view data, const Error& refused) {
  std::string fault;
  if (data.empty()) {
    fault = "is empty";
  } else if (errorIs(refused, configdocument::ErrSizeLimit)) {
    fault = Sprintf("holds %d bytes, more than %d", data.size(), configdocument::kMaxDocumentBytes);
  } else if (errorIs(refused, configdocument::ErrComplexityLimit)) {
    fault = Sprintf("nests deeper than %d levels or holds more than %d nodes", configdocument::kMaxDepth,
                    configdocument::kMaxNodes);
  } else if (errorIs(refused, configdocument::ErrInvalidKey)) {
    fault = Sprintf("has a key that is not a text of at most %d bytes", configdocument::kMaxKeyBytes);
  } else if (errorIs(refused, configdocument::ErrInvalidDocument)) {
    fault = "is not a YAML mapping of settings";
  } else {
    return Errorf("%s: %w", filename, refused);
  }
  return Error::WithCauses(filename + " " + fault + ": " + refused.message(), {refused});
}

// A JSON document from the file `filename` onto the defaults; a refusal
// names the file and what is wrong with it.
Result<Config> loadJSONConfigFile(const std::string& filename, std::string_view data) {
  if (data.size() > configdocument::kMaxDocumentBytes)
    return Fail(configDocumentFault(filename, data, configdocument::ErrSizeLimit));
  auto document = parseJson(data, kConfigJsonLimits);
  if (!document) return Fail(jsonFileFault(filename, data, document.error(), kConfigJsonLimits));
  Config config = DefaultConfig();
  if (auto err = decodeConfigJson(*document, config)) return Fail(Errorf("%s: %w", filename, err));
  return config;
}

// Go writes map keys in sorted order; the decoder's "last duplicate wins"
// under case folding depends on that order.
Json sortedKeys(const Json& v) {
  if (v.is_object()) {
    std::vector<const std::pair<const std::string, Json>*> members;
    for (const auto& member : v.get_ref<const Json::object_t&>()) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    Json out = Json::object();
    for (auto* m : members) out.get_ref<Json::object_t&>().push_back({m->first, sortedKeys(m->second)});
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  return v;
}

std::string extensionOf(const std::string& filename) {
  size_t slash = filename.rfind('/');
  size_t dot = filename.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = filename.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// A LAN service configuration is accepted only from an owner-protected file
// in an owner-protected directory, and only if the checked file still holds
// the bytes that were decoded.
Error verifyProtectedConfigFile(const std::string& filename, const std::string& data) {
  if (auto err = routeSyncStateDirectory(filename)) {
    return Errorf("LAN service policy requires an owner-protected configuration directory: %w", err);
  }
  auto opened = openRegularFile(filename, O_RDONLY, FinalLink::kRefuse);
  if (!opened) return Errorf("LAN service policy requires an owner-protected configuration file: %w", opened.error());
  UniqueFd fd(*opened);
  if (auto err = routeSyncSecureFile(fd.get(), filename)) {
    return Errorf("LAN service policy requires an owner-protected configuration file: %w", err);
  }
  auto again = readLimitedFile(fd.get(), data.size());
  if (!again || *again != data) return Error::New("LAN service policy configuration changed while being verified");
  return {};
}

Error loadRemoteExcludeRoutes(Config& config, const LoadConfigOptions& options) {
  if (config.ExcludeRoutesURL.empty()) return {};
  if (options.RemoteExcludeRoutes) return options.RemoteExcludeRoutes(config);
  return loadRemoteExcludeRoutesUnbound(config);
}

}  // namespace

Result<Config> loadYAMLConfig(std::string_view data) {
  auto document = configdocument::Parse(data);
  if (!document) return Fail(document.error());
  std::string fields = encodeJsonCompact(sortedKeys(document->Fields));
  // The tree is already bounded; the alias expansion may make its text
  // longer than the document was.
  auto json = parseJson(fields, JsonLimits{fields.size(), configdocument::kMaxDepth + 2});
  if (!json) return Fail(json.error());
  Config config = DefaultConfig();
  if (auto err = decodeConfigJson(*json, config)) return Fail(err);
  return config;
}

namespace {

// A document read from `filename`: YAML or JSON by its extension, and with
// none YAML first, then JSON. A refusal names the file and what is wrong.
Result<Config> parseConfigDocument(const std::string& filename, std::string_view data) {
  const std::string ext = extensionOf(filename);
  if (ext == ".json") return loadJSONConfigFile(filename, data);
  auto config = loadYAMLConfig(data);
  if (config) return config;
  if (ext == ".yml" || ext == ".yaml") return Fail(configDocumentFault(filename, data, config.error()));
  return loadJSONConfigFile(filename, data);
}

}  // namespace

Error checkConfigReadBack(const std::string& filename, const std::string& bytes) {
  const Translator english("en");
  if (bytes.size() > configdocument::kMaxDocumentBytes) {
    return english.errorf("config.save_too_large", {ErrConfigTooLarge}, filename,
                          Sprintf("%.1f", std::ceil(static_cast<double>(bytes.size()) / kMiB * 10) / 10),
                          static_cast<double>(configdocument::kMaxDocumentBytes) / kMiB);
  }
  // Within the size, a YAML reader still counts the document's nodes: a
  // list of short routes longer than the count allows fits in the size and
  // is refused there.
  auto parsed = parseConfigDocument(filename, bytes);
  if (!parsed) return english.errorf("config.save_too_complex", {ErrConfigTooLarge, parsed.error()}, filename);
  return {};
}

namespace detail {

Result<Config> loadConfigFile(const std::string& filename, const LoadConfigOptions& options,
                              const std::function<void()>& afterFirstRead) {
  auto data = readConfigFile(filename);
  if (!data && errorIs(data.error(), configdocument::ErrSizeLimit))
    return Fail(defaultTranslator().errorf("config.parse_config_failed", {data.error()}, data.error()));
  if (!data) return Fail(defaultTranslator().errorf("config.read_config_failed", {data.error()}, filename, data.error()));
  if (afterFirstRead) afterFirstRead();

  Result<Config> config = parseConfigDocument(filename, *data);
  if (!config) return Fail(defaultTranslator().errorf("config.parse_config_failed", {config.error()}, config.error()));

  if (config->usesLANServicePolicy()) {
    if (auto err = verifyProtectedConfigFile(filename, *data)) return Fail(err);
  }
  if (!options.SkipRemoteExcludeRoutes) {
    if (auto err = loadRemoteExcludeRoutes(*config, options)) return Fail(err);
  }
  if (!options.SkipValidation) {
    if (auto err = config->Validate()) {
      return Fail(Error::New(TranslateGlobal("config.validate_config_failed", err)));
    }
  }
  return config;
}

}  // namespace detail

Result<Config> LoadConfigWithOptions(const std::string& filename, const LoadConfigOptions& options) {
  return detail::loadConfigFile(filename, options, nullptr);
}

Error Config::saveProtectedGatewayConfig(const std::string& filename) const {
  const std::string bytes = encodeJsonIndent(configToJson(*this));
  if (Error err = checkConfigReadBack(filename, bytes)) return err;
  return writeFileAtomically(filename, bytes, ".gateway-config-", nullptr);
}

Error Config::SaveConfig(const std::string& filename) const {
  if (usesLANServicePolicy()) return saveProtectedGatewayConfig(filename);
  const std::string bytes = encodeJsonIndent(configToJson(*this));
  if (Error err = checkConfigReadBack(filename, bytes)) return err;
  // Every save goes through a private temporary file and a rename: the file
  // holds the password, and a failed write must not leave it truncated.
  bool created = false;
  Error err = writeFileAtomically(filename, bytes, ".config-", &created);
  if (!err) return {};
  if (!created) return Error::New(TranslateGlobal("config.create_config_file_failed", filename, err));
  return Error::New(TranslateGlobal("config.save_config_file_failed", err));
}

}  // namespace tessaro
