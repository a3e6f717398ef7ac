// Checks of the catalogue's data (catalogue.json as embedded in the program)
// and of the code's use of it.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/i18n.h"
#include "fakes/chinese_text.h"

namespace tessaro {
namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

// The format verbs of a text, in order, flags and width included ("%04X",
// "% 02x"); "%%" is not a verb.
std::vector<std::string> formatVerbs(std::string_view text) {
  // For "% 02x" the flag loop takes the blank and the 0, the digit loop takes the 2, and the next
  // character, x, closes the verb whatever it is.
  std::vector<std::string> verbs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    while (j < text.size() && std::string_view("+-# 0").find(text[j]) != std::string_view::npos) ++j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j < text.size() && text[j] == '.') {
      ++j;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    }
    if (j >= text.size()) {
      verbs.emplace_back(text.substr(i));  // a dangling '%' counts, so it is seen
      break;
    }
    if (text[j] != '%') verbs.emplace_back(text.substr(i, j - i + 1));
    // Resumes after the verb's last character. For "%%" that is the second percent sign, which
    // must be passed over or it would start a verb of its own: "%%d" gives none.
    i = j;
  }
  return verbs;
}

std::string keyGroup(const std::string& key) {
  // The first dot decides and stays in the group: "ppp.auth_start" gives "ppp.", while
  // "unsupported_os", having no dot, gives the empty group.
  auto dot = key.find('.');
  return dot == std::string::npos ? "" : key.substr(0, dot + 1);
}

// These 32 keys are the difference between the table sizes checked below, 1387 Chinese and 1355
// English. The order here is free, as the tests sort the list or put it in a set.
const std::vector<std::string> kChineseOnlyKeys = {
    "default_route_anomaly_header",
    "only_non_vpn_default_route",
    "happens_after_sleep_or_network_change",
    "found_default_route",
    "detected_vpn_default_route",
    "detected_other_default_route",
    "network.restore_vpn_default_route_header",
    "network.detected_need_reconfig_default_route",
    "network.deleting_existing_default_route",
    "network.delete_existing_default_route_failed",
    "network.vpn_default_route_added_success",
    "network.add_method_failed_output",
    "network.device_not_exist_or_invalid",
    "network.cannot_map_interface_to_service",
    "network.mapped_interface_to_service",
    "network.clear_service_dns_failed",
    "network.cleared_service_dns",
    "network.restore_service_dns_failed",
    "ppp.sent_lcp_request",
    "ppp.sent_ipcp_request",
    "ppp.auth_start",
    "ppp.server_rejected_auth_protocol",
    "ppp.wait_for_server_challenge",
    "ppp.chap_using_mschapv2",
    "ppp.auth_state_set_requestsent",
    "configure_tun_failed",
    "connect_utun_control_failed",
    "create_pf_system_socket_failed",
    "get_interface_name_failed",
    "get_utun_control_info_failed",
    "open_dev_net_tun_failed",
    "unsupported_os",
};

TEST(Catalogue, HasExactlyTheTwoTablesWithTheirCounts) {
  // A new key with both texts raises both counts, and the size of its area in
  // KeysAreGroupedByAreaWithTheirCounts; a Chinese-only one raises the second count and that size,
  // and needs a place in kChineseOnlyKeys.
  EXPECT_EQ(catalogueTable("en").size(), 1355u);
  EXPECT_EQ(catalogueTable("zh").size(), 1387u);
  EXPECT_TRUE(catalogueTable("fr").empty());
  EXPECT_EQ(catalogueText("fr", "client.status_not_connected"), nullptr);
}

// Chinese texts without a Chinese word: a name or a layout that reads the
// same in both languages, or the key itself as its text.
const std::set<std::string> kChineseTextsWithoutChinese = {
    "gui.setting_ipv6", "tun.adapter_list_item", "tun_status_line", "alert_separator",
    "tun.data_relay_already_running", "buffer_empty",
};

TEST(Catalogue, EveryKeyReadsInChineseAndOnlyTheListedOnesLackEnglish) {
  std::set<std::string> english;
  for (const auto& [key, text] : catalogueTable("en")) english.insert(key);
  std::vector<std::string> chineseOnly;
  for (const auto& [key, text] : catalogueTable("zh")) {
    if (!english.count(key)) chineseOnly.push_back(key);
  }
  std::vector<std::string> listed = kChineseOnlyKeys;
  std::sort(listed.begin(), listed.end());
  std::sort(chineseOnly.begin(), chineseOnly.end());
  // Compared as sorted lists, so a key missing on either side fails: a new Chinese-only key that
  // is not listed, or a listed one that has since gained English.
  EXPECT_EQ(chineseOnly, listed);

  std::set<std::string> chinese;
  for (const auto& [key, text] : catalogueTable("zh")) chinese.insert(key);
  // Together with the comparison above, this makes the Chinese keys the full set, so later tests
  // may look there alone.
  for (const auto& key : english) EXPECT_TRUE(chinese.count(key)) << key << " has English text only";
  // A Chinese text left as (or copied from) the English one reads in English
  // in the Chinese window.
  for (const auto& [key, text] : catalogueTable("zh"))
    EXPECT_EQ(testing::hasChinese(text), !kChineseTextsWithoutChinese.count(key)) << key << ": " << text;
}

TEST(Catalogue, TablesShareOneOrder) {
  const Table& en = catalogueTable("en");
  const Table& zh = catalogueTable("zh");
  ASSERT_FALSE(en.empty());
  EXPECT_EQ(en.front().first, "client.status_not_connected");
  EXPECT_EQ(zh.front().first, "client.status_not_connected");
  EXPECT_EQ(zh.back().first, "log_chap_unknown");
  std::set<std::string> chineseOnly(kChineseOnlyKeys.begin(), kChineseOnlyKeys.end());
  std::vector<std::string> zhWithoutChineseOnly;
  for (const auto& [key, text] : zh) {
    if (!chineseOnly.count(key)) zhWithoutChineseOnly.push_back(key);
  }
  std::vector<std::string> enKeys;
  for (const auto& [key, text] : en) enKeys.push_back(key);
  // With the Chinese-only keys left out, both key sequences must agree item by item; a key added
  // to both tables has to sit at the same place in each.
  EXPECT_EQ(enKeys, zhWithoutChineseOnly);
}

TEST(Catalogue, KeysAreGroupedByAreaWithTheirCounts) {
  // Each area's keys form one run; areas in this order with these sizes.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"client.", 182}, {"cmd.", 4},      {"config.", 25},        {"conn.", 1},  {"data.", 6},
      {"dns.", 5},      {"flag.", 12},    {"gui.", 62},           {"internal.", 3},  {"launcher.", 29},
      {"main.", 16},
      {"net.", 13},     {"network.", 415}, {"ppp.", 63},          {"route_monitor.", 39},
      {"sstp.", 16},    {"sys.", 10},     {"systray.", 2},        {"tun.", 62},  {"", 422},
  };
  std::vector<std::pair<std::string, size_t>> runs;
  for (const auto& [key, text] : catalogueTable("zh")) {
    std::string group = keyGroup(key);
    // A new entry starts whenever the group changes, even to one seen before. Keys running ppp.,
    // sstp., ppp. give three entries, so a key placed outside its area's run breaks the comparison
    // as well as a wrong count does.
    if (runs.empty() || runs.back().first != group) {
      runs.emplace_back(group, 0);
    }
    ++runs.back().second;
  }
  EXPECT_EQ(runs, expected);
}

TEST(Catalogue, KeysAreDottedLowerSnakeCase) {
  for (const auto& [key, text] : catalogueTable("zh")) {
    bool ok = !key.empty() && key.front() != '.' && key.back() != '.';
    for (char c : key) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.');
    EXPECT_TRUE(ok) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
}

// A Chinese text is printed with the arguments the code passes for the
// English one, so both must ask for the same verbs in the same order.
TEST(Catalogue, BothLanguagesUseTheSameFormatVerbs) {
  for (const auto& [key, english] : catalogueTable("en")) {
    const std::string* chinese = catalogueText("zh", key);
    // A null here would be dereferenced in the next statement, so the first key without Chinese
    // text ends the test.
    ASSERT_NE(chinese, nullptr) << key;
    EXPECT_EQ(formatVerbs(english), formatVerbs(*chinese))
        << key << "\n  en: " << english << "\n  zh: " << *chinese;
  }
}

TEST(Catalogue, TextsUseOnlyTheCatalogueVerbs) {
  // Verbs are compared whole, width and precision included, so "%3d" or "%.2f" would fail. A
  // dangling percent sign fails too, as formatVerbs returns it and it is not in the set.
  const std::set<std::string> allowed = {"%s", "%v", "%d", "%04X", "%04x", "%02x", "% 02x", "%.0f"};
  for (const char* language : {"en", "zh"}) {
    for (const auto& [key, text] : catalogueTable(language)) {
      for (const auto& verb : formatVerbs(text)) {
        EXPECT_TRUE(allowed.count(verb)) << language << " " << key << ": " << verb << " in " << text;
      }
    }
  }
}

TEST(Catalogue, ProtocolErrorTextsKeepTheirMarkerInEveryLanguage) {
  int marked = 0;
  for (const auto& [key, english] : catalogueTable("en")) {
    if (!english.starts_with("PROTOCOL_ERROR:")) continue;
    ++marked;
    EXPECT_TRUE(catalogueText("zh", key)->starts_with("PROTOCOL_ERROR:")) << key;
  }
  EXPECT_EQ(marked, 2);  // sstp.invalid_version, sstp.unsupported_reserved_field
}

TEST(Catalogue, VerbScannerReadsFlagsWidthAndPrecision) {
  EXPECT_EQ(formatVerbs("a %s b %04X c % 02x d %.0f e %% f %v"),
            (std::vector<std::string>{"%s", "%04X", "% 02x", "%.0f", "%v"}));
  EXPECT_EQ(formatVerbs("100%"), (std::vector<std::string>{"%"}));
  EXPECT_TRUE(formatVerbs("plain").empty());
}

// The program carries the data file as it is in the source tree (a stale or
// mangled embedding would show here).
TEST(CatalogueEmbedding, ProgramTablesEqualTheDataFile) {
  std::ifstream in(std::filesystem::path(TESSARO_SOURCE_DIR) / "src/base/catalogue.json", std::ios::binary);
  ASSERT_TRUE(in) << "catalogue.json not readable";
  // ordered_json keeps the keys in file order. The plain json type sorts them by name, and the
  // comparison below, being of vectors, would then fail on order alone.
  auto document = nlohmann::ordered_json::parse(in);
  for (const char* language : {"en", "zh"}) {
    Table fromFile;
    for (const auto& [key, text] : document.at(language).items()) fromFile.emplace_back(key, text.get<std::string>());
    EXPECT_EQ(catalogueTable(language), fromFile) << language;
  }
}

// The build step refuses a catalogue that would leave the program without
// its texts, instead of embedding it.
TEST(CatalogueEmbedding, BuildStepRejectsABrokenCatalogue) {
  namespace fs = std::filesystem;
  const fs::path script = fs::path(TESSARO_SOURCE_DIR) / "src/base/embed_catalogue.cmake";
  const fs::path dir = fs::temp_directory_path() / ("tessaro-embed-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto embed = [&](const std::string& json) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before cmake reads it.
    std::ofstream(dir / "in.json", std::ios::binary) << json;
    // Output left from an earlier accepted input could otherwise pass for the result of this run.
    fs::remove(dir / "out.cpp");
    // cmake needs the -D definitions ahead of -P to hand them to the script, and its messages are
    // dropped because the refusals are expected.
    std::string command = "cmake -DINPUT='" + (dir / "in.json").string() + "' -DOUTPUT='" + (dir / "out.cpp").string() +
                          "' -P '" + script.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0 && fs::exists(dir / "out.cpp");
  };
  // The accepted case comes first to show that the command works at all; if cmake could not run,
  // the three refusals below would look right for the wrong reason.
  EXPECT_TRUE(embed(R"({"en": {"a": "A"}, "zh": {"a": "甲"}})"));
  EXPECT_FALSE(embed(R"({"en": {"a": "A"}, "zh": {"a": )"));  // cut short
  EXPECT_FALSE(embed(R"({"en": {"a": "A"}})"));               // no Chinese table
  EXPECT_FALSE(embed(R"({"en": ["A"], "zh": {"a": "甲"}})"));  // table not an object
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Keys used by the code. The scanned call shapes are documented in
// src/base/i18n.h; keep the two in step.

struct KeyUse {
  std::string key;
  std::string where;  // file:line
};

// Blanks out comments (keeping line breaks and string literals), so that a
// key named in a comment is not taken for a use.
std::string withoutComments(const std::string& source) {
  // The copy keeps the source's length and line breaks, so a position found in it gives the right
  // line number in findKeyUses. Literals are stepped over as units, since a // inside one, as in a
  // URL, does not open a comment.
  std::string out = source;
  size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    if (c == '"' || c == '\'') {
      // A raw string literal R"delim( ... )delim".
      if (c == '"' && i > 0 && out[i - 1] == 'R') {
        size_t open = out.find('(', i);
        if (open == std::string::npos) break;
        // For R"cpp( the text between the quote and the parenthesis is cpp, so the literal ends at
        // )cpp" and quotes or backslashes before that mean nothing.
        std::string close = ")" + out.substr(i + 1, open - i - 1) + "\"";
        size_t end = out.find(close, open);
        i = end == std::string::npos ? out.size() : end + close.size();
        continue;
      }
      ++i;
      while (i < out.size() && out[i] != c) i += out[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      while (i < out.size() && !(out[i] == '*' && i + 1 < out.size() && out[i + 1] == '/')) {
        if (out[i] != '\n') out[i] = ' ';
        ++i;
      }
      // The loop stops on the closing star, so two characters remain to blank. The bounds checks
      // cover a comment that the end of the text cuts off.
      if (i < out.size()) out[i++] = ' ';
      if (i < out.size()) out[i++] = ' ';
    } else {
      ++i;
    }
  }
  return out;
}

bool isIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads a plain string literal at `pos` (after blanks); false when the
// argument there is anything else.
bool readLiteral(const std::string& text, size_t pos, std::string& literal) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= text.size() || text[pos] != '"') return false;
  literal.clear();
  for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
    if (text[pos] == '\\' || text[pos] == '\n') return false;  // keys never need escapes
    literal.push_back(text[pos]);
  }
  // False when the text ends before the closing quote. literal is then partly filled, so it may be
  // read only after a true result.
  return pos < text.size();
}

// The position just after the first top-level comma of the argument list
// that opens at `pos`, or npos.
size_t afterFirstArgument(const std::string& text, size_t pos) {
  // Depth 0 is the level of the argument list itself. In categoryFor(x, y), "data.x" the inner
  // comma is met at depth 1 and passed over; the closing parenthesis brings the depth back to 0
  // and the next comma is the one returned.
  int depth = 0;
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // Going below 0 means the call's own parenthesis has closed: there is no further argument.
      if (--depth < 0) return std::string::npos;
    } else if (c == ',' && depth == 0) {
      return i + 1;
    } else if (c == ';') {
      return std::string::npos;
    }
  }
  return std::string::npos;
}

// Calls whose key is the first argument, and those whose key is the second.
const std::vector<std::string> kKeyFirst = {"Translate", "TranslateGlobal", "translate", "translateArgs", "errorf",
                                            "trError",   "bilingualText",   "logErrorKey"};
const std::vector<std::string> kKeySecond = {"catalogueText", "logDebugKey", "emitLogKey"};
const std::vector<std::string> kKeyThird = {"logEnglishKey"};

std::vector<KeyUse> findKeyUses(const std::string& source, const std::string& file) {
  std::vector<KeyUse> uses;
  std::string text = withoutComments(source);
  auto scan = [&](const std::string& name, int position) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      // The name must stand alone: myTranslate is turned away here, and TranslateGlobal, which
      // contains Translate, by the check after the name. It is found again when its own name is
      // scanned.
      if (at > 0 && isIdentifierChar(text[at - 1])) continue;
      size_t pos = at + name.size();
      if (pos < text.size() && isIdentifierChar(text[pos])) continue;
      // Template arguments between the name and '(' are not used with these calls.
      while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      if (pos >= text.size() || text[pos] != '(') continue;
      ++pos;
      // Passes over the arguments before the key: none for position 1, one for 2 and two for 3. A
      // call with too few arguments gives npos and is dropped.
      for (int skipped = 1; skipped < position && pos != std::string::npos; ++skipped)
        pos = afterFirstArgument(text, pos);
      if (pos == std::string::npos) continue;
      std::string literal;
      // A key held in a variable or built by an expression is not reported, so the catalogue check
      // does not cover it. Declarations of these functions drop out here too.
      if (!readLiteral(text, pos, literal)) continue;
      int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
      uses.push_back({literal, file + ":" + std::to_string(line)});
    }
  };
  // Uses come out grouped by name, not in source order, so a caller that compares them must sort.
  for (const auto& name : kKeyFirst) scan(name, 1);
  for (const auto& name : kKeySecond) scan(name, 2);
  for (const auto& name : kKeyThird) scan(name, 3);
  return uses;
}

TEST(CatalogueKeyScan, FindsLiteralKeysInTheDocumentedCallShapes) {
  // Beside the accepted shapes, the fixture holds uses that must not be found: in both kinds of
  // comment, behind a longer name, with a variable as key and inside another string, where the
  // escaped quote stops readLiteral.
  const std::string source = R"cpp(
    // Translate("in.a.comment") is not a use
    /* TranslateGlobal("in.block.comment") neither */
    auto a = translator.Translate("client.status_connected_to", host, port);
    auto b = TranslateGlobal(  "config.server_host_empty");
    auto c = session->translate("net.network_read_error", err);
    logDebugKey("PPP", "ppp.frame_protocol", proto);
    logDebugKey(categoryFor(x, y), "data.received_ip_packet", n);
    auto d = catalogueText(language, "network.output");
    emitLogKey("info", "gui.vpn_connected");
    logErrorKey("ppp_negotiation_failed", err);
    logEnglishKey(LevelWarn, categoryFor(x, y), "client.tun_close_failed", err);
    auto e = Translate(keyVariable);
    auto f = myTranslate("not.a.match");
    auto g = Sprintf("Translate(\"quoted\")");
  )cpp";
  std::vector<std::string> keys;
  for (const auto& use : findKeyUses(source, "fixture")) keys.push_back(use.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"client.status_connected_to", "client.tun_close_failed",
                                            "config.server_host_empty", "data.received_ip_packet", "gui.vpn_connected",
                                            "net.network_read_error", "network.output", "ppp.frame_protocol", "ppp_negotiation_failed"}));
}

// Keys that the code logs or returns deliberately without a catalogue text,
// so that the key itself is the text.
const std::set<std::string> kKeysWithoutText = {
    "tun_created_success",
    "configure_network_requires_admin",
    "enable_interface_permission_denied",
    "client.userspace_routing_enabled_skip_system_routes",
    "network.netstat_fallback_failed",
    "tun_point_to_point_config",
    "macos_tun_config_done",
};

TEST(CatalogueKeyScan, EveryKeyTheCodeUsesIsInTheCatalogue) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(TESSARO_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  std::vector<std::string> missing;
  size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h" && ext != ".hpp" && ext != ".cc" && ext != ".mm") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    ++scanned;
    for (const auto& use : findKeyUses(buffer.str(), fs::relative(entry.path(), root).string())) {
      // The Chinese table is enough to ask, since another test makes sure that it holds the
      // English keys as well.
      if (catalogueText("zh", use.key) == nullptr && !kKeysWithoutText.count(use.key)) {
        missing.push_back(use.where + ": " + use.key);
      }
    }
  }
  // Without this, a tree with no matching file would pass with nothing checked.
  EXPECT_GT(scanned, 0u);
  std::string report;
  for (const auto& line : missing) report += "\n  " + line;
  EXPECT_TRUE(missing.empty()) << "keys missing from src/base/catalogue.json:" << report;
}

TEST(CatalogueKeyScan, KeysDeliberatelyWithoutTextAreNotInTheCatalogue) {
  for (const auto& key : kKeysWithoutText) {
    EXPECT_EQ(catalogueText("en", key), nullptr) << key;
    EXPECT_EQ(catalogueText("zh", key), nullptr) << key;
    // A missing text makes TranslateGlobal return the key itself. Once a key gains a text this
    // test fails, and its entry in kKeysWithoutText has to go.
    EXPECT_EQ(TranslateGlobal(key), key);
  }
}

}  // namespace
}  // namespace tessaro
