// The bilingual message catalogue (English and Chinese) and the translators
// that turn a dotted message key plus arguments into text. The catalogue's
// texts live in the data file catalogue.json, embedded at build time.
#pragma once

#include <string>
#include <string_view>

#include "runtime/format.h"

namespace tessaro {

// "en", "zh", or "" for anything else (see the catalogue notes).
std::string normalizeClientLanguage(std::string_view value);

// Looks a key up in the table of `language` only; nullptr when absent.
const std::string* catalogueText(std::string_view language, std::string_view key);

class Translator {
 public:
  // NewTranslator: an unrecognised language gives "en".
  explicit Translator(std::string_view language = "en");

  // An unrecognised language leaves the current one unchanged.
  void SetLanguage(std::string_view language);
  std::string GetLanguage() const;

  // Current language, then English, then the key itself. With no
  // arguments the text is returned as it stands (a '%' stays).
  template <typename... Args>
  std::string Translate(std::string_view key, const Args&... args) const {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
    return translateArgs(key, std::span<const FormatArg>(list, sizeof...(Args)));
  }

  std::string translateArgs(std::string_view key, std::span<const FormatArg> args) const;

 private:
  std::string language_;
};

inline Translator NewTranslator(std::string_view language) { return Translator(language); }

// The process-wide translator, whose language is Chinese.
const Translator& defaultTranslator();

template <typename... Args>
std::string TranslateGlobal(std::string_view key, const Args&... args) {
  return defaultTranslator().Translate(key, args...);
}

}  // namespace tessaro
