// The bilingual message catalogue (English and Chinese) and the translators
// that turn a dotted message key plus arguments into text. The catalogue's
// texts live in the data file catalogue.json, embedded at build time and
// parsed once, before first use; the tables never change afterwards.
//
// Adding a message: put the key into both tables of catalogue.json, at its
// area's place ("en" may lack it only for the few Chinese-only keys), with
// the same format verbs in the same order in both texts, since both are
// filled with the same arguments. The tests pin the tables' sizes
// (1,348 English, 1,380 Chinese), so a new key updates them on purpose.
//
// Keys used in code: the test tests/base/catalogue_test.cpp scans src/ and
// fails when a key passed as a string literal is missing from the catalogue.
// The call shapes it checks (a literal directly as the argument shown):
//   Translate("key", ...)        any object's Translate, incl. translator.Translate
//   TranslateGlobal("key", ...)
//   translate("key", ...)        helpers that wrap a translator
//   translateArgs("key", args)
//   errorf("key", causes, ...)   Translator::errorf
//   trError("key", causes, ...)  the session's wrapper of it
//   logErrorKey("key", ...)      the session's error line
//   catalogueText(lang, "key")
//   logDebugKey(category, "key", ...)
//   bilingualText("key", ...)
//   emitLogKey(level, "key", ...)  the controller's log lines
//   logEnglishKey(level, category, "key", ...)  a line the log keeps in English
// A literal built at run time or passed through a variable is not seen;
// prefer passing the literal straight to one of these calls. Keys that are
// deliberately logged without a catalogue text are listed in that test.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/format.h"

namespace tessaro {

// "en", "zh", or "" for anything else: blanks trimmed, "_" read as "-",
// case ignored, and an encoding or modifier suffix ("." or "@") cut off.
// Simplified Chinese tags (zh, zh-CN, zh-SG, zh-Hans, zh-Hans-*) give "zh";
// Traditional Chinese (zh-TW, zh-Hant) and other languages give "".
std::string normalizeClientLanguage(std::string_view value);

// Looks a key up in the table of `language` only; nullptr when absent.
const std::string* catalogueText(std::string_view language, std::string_view key);

// One table of the catalogue in its order: (key, text) pairs. Empty for a
// language the catalogue does not have.
const std::vector<std::pair<std::string, std::string>>& catalogueTable(std::string_view language);

class Translator {
 public:
  // NewTranslator: an unrecognised language gives "en".
  explicit Translator(std::string_view language = "en");
  Translator(const Translator& other);
  Translator& operator=(const Translator& other);

  // An unrecognised language leaves the current one unchanged. Safe while
  // other threads translate with the same translator.
  void SetLanguage(std::string_view language);
  std::string GetLanguage() const;

  // Current language, then English, then the key itself (arguments dropped).
  // With no arguments the text is returned as it stands (a '%' stays).
  template <typename... Args>
  std::string Translate(std::string_view key, const Args&... args) const {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
    return translateArgs(key, std::span<const FormatArg>(list, sizeof...(Args)));
  }

  std::string translateArgs(std::string_view key, std::span<const FormatArg> args) const;

  // An error whose text is Translate(key, args...), wrapping `causes` as
  // Error::WithCauses does, that keeps the key and the arguments so that
  // errorTextIn can render it in another language.
  template <typename... Args>
  Error errorf(std::string_view key, std::vector<Error> causes, const Args&... args) const {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
    return errorArgs(key, std::move(causes), std::span<const FormatArg>(list, sizeof...(Args)));
  }
  Error errorArgs(std::string_view key, std::vector<Error> causes, std::span<const FormatArg> args) const;

 private:
  // The catalogue has exactly two languages, so the current one is kept as
  // a flag that threads may read while SetLanguage runs.
  std::atomic<bool> chinese_{false};
};

inline Translator NewTranslator(std::string_view language) { return Translator(language); }

// The process-wide translator, whose language is Chinese.
const Translator& defaultTranslator();

template <typename... Args>
std::string TranslateGlobal(std::string_view key, const Args&... args) {
  return defaultTranslator().Translate(key, args...);
}

// A text in each language of the window, for a reader that shows it in the
// language it is set to, whatever language it was first written in.
struct BilingualText {
  std::string English;
  std::string Chinese;
  bool empty() const { return English.empty() && Chinese.empty(); }
  bool operator==(const BilingualText&) const = default;
};

// The text of `key` in each language, its Error arguments rendered in that
// language as errorTextIn does (a cause the catalogue wrote follows the
// language; a system error or a server's words stay as they are).
BilingualText bilingualTextArgs(std::string_view key, std::span<const FormatArg> args);
template <typename... Args>
BilingualText bilingualText(std::string_view key, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(nullptr)};
  return bilingualTextArgs(key, std::span<const FormatArg>(list, sizeof...(Args)));
}

// A text that `build` writes with the translator of each language in turn:
// for a text whose arguments are words of the catalogue too.
template <typename Build>
BilingualText bilingualTextWith(const Build& build) {
  return {build(Translator("en")), build(Translator("zh"))};
}

// The text of `err` in `language` ("en" or "zh"): every part that came from
// the catalogue (Translator::errorf) is translated again, with its
// arguments rendered the same way, and every part composed from one (by
// Errorf or Error::Join) is composed again around it. Fixed texts (a
// system error, a server's words) stay as they are.
std::string errorTextIn(const Error& err, std::string_view language);
// errorTextIn in each language; empty when no part of `err` came from the
// catalogue (its text then reads the same in both).
BilingualText errorTexts(const Error& err);

}  // namespace tessaro
