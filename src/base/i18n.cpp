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

// Reads {"en": {key: text, ...}, "zh": {...}} straight into the tables, in
// the document's order. Building the document first cost the process's
// start several milliseconds: an ordered object finds each new member by
// walking the ones before it, over a thousand per table.
class CatalogueReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Catalogue catalogue;

  // Both tables came, as objects.
  void finish() const {
    if (!seen_[0]) catalogueBroken("no table \"en\"");
    if (!seen_[1]) catalogueBroken("no table \"zh\"");
  }

  bool start_object(std::size_t) override {
    value(Kind::Object);
    if (depth_ == 1 && pending_) {
      table_ = pending_;
      seen_[table_ == &catalogue.en ? 0 : 1] = true;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 1) table_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::Other);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      pending_ = name == "en" ? &catalogue.en : name == "zh" ? &catalogue.zh : nullptr;
      language_ = name;
    } else if (depth_ == 2) {
      key_ = std::move(name);
    }
    return true;
  }
  bool string(string_t& text) override {
    if (value(Kind::Text)) {
      if (!table_->index.emplace(key_, table_->entries.size()).second)
        catalogueBroken("\"" + language_ + "\"." + key_ + " appears twice");
      table_->entries.emplace_back(std::move(key_), std::move(text));
    }
    return true;
  }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    catalogueBroken(e.what());
  }

 private:
  enum class Kind { Object, Text, Other };
  // A value at the current depth: the document must be an object, each
  // table an object and each of its entries a text; members other than the
  // two tables are passed over. True for a text of a table.
  bool value(Kind kind) {
    if (depth_ == 0 && kind != Kind::Object) catalogueBroken("the document is not an object");
    if (depth_ == 1 && pending_ && kind != Kind::Object) catalogueBroken("no table \"" + language_ + "\"");
    const bool entry = depth_ == 2 && table_;
    if (entry && kind != Kind::Text) catalogueBroken("\"" + language_ + "\"." + key_ + " is not a string");
    return entry;
  }
  bool other() {
    value(Kind::Other);
    return true;
  }

  int depth_ = 0;
  bool seen_[2] = {false, false};
  Table* pending_ = nullptr;  // the table the member being read is for
  Table* table_ = nullptr;    // the table being filled
  std::string language_;
  std::string key_;
};

Catalogue loadCatalogue() {
  std::string_view text(reinterpret_cast<const char*>(detail::kCatalogueJson), detail::kCatalogueJsonSize);
  CatalogueReader reader;
  nlohmann::json::sax_parse(text, &reader);
  reader.finish();
  return std::move(reader.catalogue);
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
