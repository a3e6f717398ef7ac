#include "base/i18n.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_map>

namespace tessaro {

namespace detail {
extern const unsigned char kCatalogueJson[];
extern const std::size_t kCatalogueJsonSize;
}  // namespace detail

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Table {
  std::vector<std::pair<std::string, std::string>> entries;  // catalogue order
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> index;

  const std::string* find(std::string_view key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &entries[it->second].second;
  }
};

struct Catalogue {
  Table en;
  Table zh;
};

// The embedded document was checked when it was generated; a failure here
// means a broken build, which must not start half-translated.
[[noreturn]] void catalogueBroken(const std::string& why) {
  std::fprintf(stderr, "message catalogue is unusable: %s\n", why.c_str());
  std::abort();
}

Table loadTable(const nlohmann::ordered_json& document, const char* language) {
  Table table;
  auto it = document.find(language);
  if (it == document.end() || !it->is_object()) catalogueBroken(std::string("no table \"") + language + "\"");
  table.entries.reserve(it->size());
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) catalogueBroken("\"" + std::string(language) + "\"." + key + " is not a string");
    if (!table.index.emplace(key, table.entries.size()).second) {
      catalogueBroken("\"" + std::string(language) + "\"." + key + " appears twice");
    }
    table.entries.emplace_back(key, value.get<std::string>());
  }
  return table;
}

Catalogue loadCatalogue() {
  std::string_view text(reinterpret_cast<const char*>(detail::kCatalogueJson), detail::kCatalogueJsonSize);
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    catalogueBroken(e.what());
  }
  if (!document.is_object()) catalogueBroken("the document is not an object");
  return Catalogue{loadTable(document, "en"), loadTable(document, "zh")};
}

const Catalogue& catalogue() {
  static const Catalogue instance = loadCatalogue();
  return instance;
}

// Parse the catalogue while the process starts, before any thread runs, so
// that a first lookup never pays for it on a hot path.
[[maybe_unused]] const bool kCatalogueLoaded = (catalogue(), true);

const Table* tableFor(std::string_view language) {
  if (language == "en") return &catalogue().en;
  if (language == "zh") return &catalogue().zh;
  return nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string normalizeClientLanguage(std::string_view value) {
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);

  std::string tag;
  tag.reserve(value.size());
  for (char c : value) {
    if (c == '.' || c == '@') break;  // encoding or modifier of a locale name
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    tag.push_back(c);
  }

  if (tag == "en" || tag.starts_with("en-")) return "en";
  if (tag == "zh" || tag == "zh-cn" || tag == "zh-sg" || tag == "zh-hans" || tag.starts_with("zh-hans-")) return "zh";
  return "";
}

const std::string* catalogueText(std::string_view language, std::string_view key) {
  const Table* table = tableFor(language);
  return table ? table->find(key) : nullptr;
}

const std::vector<std::pair<std::string, std::string>>& catalogueTable(std::string_view language) {
  static const std::vector<std::pair<std::string, std::string>> none;
  const Table* table = tableFor(language);
  return table ? table->entries : none;
}

Translator::Translator(std::string_view language) : chinese_(normalizeClientLanguage(language) == "zh") {}

Translator::Translator(const Translator& other) : chinese_(other.chinese_.load()) {}

Translator& Translator::operator=(const Translator& other) {
  chinese_.store(other.chinese_.load());
  return *this;
}

void Translator::SetLanguage(std::string_view language) {
  std::string normalized = normalizeClientLanguage(language);
  if (normalized.empty()) return;
  chinese_.store(normalized == "zh");
}

std::string Translator::GetLanguage() const { return chinese_.load() ? "zh" : "en"; }

std::string Translator::translateArgs(std::string_view key, std::span<const FormatArg> args) const {
  const Catalogue& tables = catalogue();
  const std::string* text = nullptr;
  if (chinese_.load()) text = tables.zh.find(key);
  if (text == nullptr) text = tables.en.find(key);
  if (text == nullptr) return std::string(key);
  if (args.empty()) return *text;
  return formatGo(*text, args);
}

Error Translator::errorArgs(std::string_view key, std::vector<Error> causes, std::span<const FormatArg> args) const {
  auto made = std::make_shared<const ErrorTemplate>(
      ErrorTemplate{std::string(key), true, std::vector<FormatArg>(args.begin(), args.end())});
  return Error::WithTemplate(translateArgs(key, args), std::move(causes), std::move(made));
}

namespace {

// `args` with every Error that the catalogue wrote rendered in `language`.
std::vector<FormatArg> argsIn(std::span<const FormatArg> args, std::string_view language) {
  std::vector<FormatArg> out;
  out.reserve(args.size());
  for (const FormatArg& a : args) {
    const Error* e = std::get_if<Error>(&a.value());
    out.push_back(e && e->hasCatalogueText() ? FormatArg(Error::New(errorTextIn(*e, language))) : a);
  }
  return out;
}

}  // namespace

BilingualText bilingualTextArgs(std::string_view key, std::span<const FormatArg> args) {
  return {Translator("en").translateArgs(key, argsIn(args, "en")),
          Translator("zh").translateArgs(key, argsIn(args, "zh"))};
}

BilingualText errorTexts(const Error& err) {
  if (!err.hasCatalogueText()) return {};
  return {errorTextIn(err, "en"), errorTextIn(err, "zh")};
}

std::string errorTextIn(const Error& err, std::string_view language) {
  if (!err.hasCatalogueText()) return err.message();
  if (err.isJoined()) {
    std::string text;
    for (size_t i = 0; i < err.causes().size(); ++i) {
      if (i) text += '\n';
      text += errorTextIn(err.causes()[i], language);
    }
    return text;
  }
  const ErrorTemplate* made = err.madeFrom();
  if (made == nullptr) return err.message();
  const std::vector<FormatArg> args = argsIn(made->args, language);
  if (!made->catalogueKey) return formatGo(made->format, args);
  Translator translator(language);
  return translator.translateArgs(made->format, args);
}

const Translator& defaultTranslator() {
  static const Translator instance("zh");
  return instance;
}

}  // namespace tessaro
