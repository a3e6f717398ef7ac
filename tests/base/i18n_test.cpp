/*
 * Checks how message keys become text in English or Chinese, and how that text survives inside
 * errors. Table rows drive single lookups and the mapping of locale names to a language; later
 * tests build errors from catalogue texts, wrap and join them, and render them again in either
 * language. The remaining tests cover a translator's own state: the language it starts with, what
 * an unknown value does to it, copying, and switching it while other threads read. The tests
 * compare against exact catalogue wording, so editing a text used here means editing its
 * expectation too.
 */
#include "base/i18n.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// One lookup: the language to translate into, the key, the arguments for its placeholders and the
// exact text wanted. The name also becomes part of the test's name, so it must be unique and made
// of letters and digits.
struct LookupRow {
  const char* name;
  const char* language;
  const char* key;
  std::vector<FormatArg> args;
  std::string expected;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the row; without it a failure would dump the row as raw bytes.
void PrintTo(const LookupRow& row, std::ostream* os) { *os << row.name; }

class CatalogueLookup : public ::testing::TestWithParam<LookupRow> {};

TEST_P(CatalogueLookup, GivesTheTextOfTheLanguageOrFallsBack) {
  const LookupRow& row = GetParam();
  Translator translator(row.language);
  // Asserted first, because a translator in another language would make the text comparison below
  // meaningless.
  ASSERT_EQ(translator.GetLanguage(), row.language);
  EXPECT_EQ(translator.translateArgs(row.key, row.args), row.expected);
}

// Bytes come out as lower-case pairs with spaces between them, "ff 03 c0 21", whereas the integer
// 0xC021 in the rows below prints as upper-case digits.
const std::vector<uint8_t> kLcpHeader = {0xff, 0x03, 0xc0, 0x21};

// The rows fix the fallback order. A key with no text in the chosen language yields the key itself
// and drops its arguments, and a % inside such a key is not treated as a placeholder. With no
// arguments the stored format comes back with its placeholders intact; with too few, the gap is
// marked, as in "vpn.example.test:%!d(MISSING)". A duration is written in its own units, so 1500
// ms reads "1.5s".
INSTANTIATE_TEST_SUITE_P(
    Rows, CatalogueLookup,
    ::testing::ValuesIn(std::vector<LookupRow>{
        {"EnglishTextFilledIn", "en", "client.status_connected_to", {"vpn.example.test", 443},
         "Connected to vpn.example.test:443"},
        {"ChineseTextFilledIn", "zh", "client.status_connected_to", {"vpn.example.test", 443},
         "已连接到 vpn.example.test:443"},
        {"EnglishWithoutArguments", "en", "client.status_not_connected", {}, "Not connected"},
        {"ChineseWithoutArguments", "zh", "client.status_not_connected", {}, "未连接"},
        {"ChineseOnlyKeyInEnglishYieldsTheKey", "en", "ppp.auth_start", {}, "ppp.auth_start"},
        {"ChineseOnlyKeyInChinese", "zh", "ppp.auth_start", {}, "开始身份认证..."},
        {"ChineseOnlyKeyWithArgumentsInEnglishDropsThem", "en", "found_default_route", {"0.0.0.0", "10.0.0.1", "en0"},
         "found_default_route"},
        {"ChineseOnlyKeyWithArgumentsInChinese", "zh", "found_default_route", {"0.0.0.0", "10.0.0.1", "en0"},
         "发现默认路由: 0.0.0.0 via 10.0.0.1 (接口: en0)"},
        {"UnknownKeyInEnglishYieldsTheKey", "en", "no_such.key", {}, "no_such.key"},
        {"UnknownKeyWithArgumentsYieldsTheBareKey", "en", "no_such.key_%s", {"x", 1}, "no_such.key_%s"},
        {"UnknownKeyInChineseYieldsTheKey", "zh", "no_such.key", {"x"}, "no_such.key"},
        {"NoArgumentsLeavesTheFormatAsStored", "en", "cannot_open_log_file", {},
         "Unable to open log file %s: %v"},
        {"NoArgumentsLeavesTheChineseFormatAsStored", "zh", "cannot_open_log_file", {}, "无法打开日志文件 %s: %v"},
        {"ErrorArgumentInChinese", "zh", "main.error_unable_to_remove_lock_file", {Error::New("permission denied")},
         "错误: 无法删除进程锁文件: permission denied"},
        {"HexProtocolNumber", "en", "ppp.sending_frame_protocol", {0xC021}, "Sending PPP frame, protocol: 0xC021"},
        {"SpacedHexBytes", "en", "ppp.full_raw_data", {kLcpHeader}, "Full raw data: ff 03 c0 21"},
        {"DurationArgument", "en", "network.waiting_before_retry", {std::chrono::milliseconds(1500)},
         "Waiting 1.5s before retry"},
        {"ProtocolErrorPrefixKeptInChinese", "zh", "sstp.invalid_version", {17},
         "PROTOCOL_ERROR: 无效的SSTP版本 17"},
        {"KeyWhoseTextIsTheKey", "zh", "tun.data_relay_already_running", {}, "tun.data_relay_already_running"},
        {"MissingArgumentShowsInsteadOfCrashing", "en", "client.status_connected_to", {"vpn.example.test"},
         "Connected to vpn.example.test:%!d(MISSING)"},
    }),
    [](const ::testing::TestParamInfo<LookupRow>& info) { return std::string(info.param.name); });

// The variadic call must agree with translateArgs: two arguments fill "%s:%d", none leaves it as
// stored, and surplus arguments to an unknown key vanish.
TEST(Translator, TranslateFormatsThroughTheVariadicCall) {
  Translator en("en");
  EXPECT_EQ(en.Translate("client.status_connected_to", "h", 8443), "Connected to h:8443");
  EXPECT_EQ(en.Translate("client.status_connected_to"), "Connected to %s:%d");
  EXPECT_EQ(en.Translate("absent.key", 1, 2), "absent.key");
}

// The default translator is shared by the whole process, so these expectations hold only while no
// test run earlier in the same process has changed its language.
TEST(Translator, ProcessWideTranslatorIsChinese) {
  EXPECT_EQ(defaultTranslator().GetLanguage(), "zh");
  EXPECT_EQ(TranslateGlobal("config.string_repr", "vpn.example.test", 443, "alice"),
            "SSTP Config: vpn.example.test:443 (用户: alice)");
  EXPECT_EQ(TranslateGlobal("ppp.chap_challenge_insufficient_data"), "CHAP Challenge 数据不足");
  EXPECT_EQ(TranslateGlobal("cannot_open_log_file", "/var/log/x.log", Error::New("denied")),
            "无法打开日志文件 /var/log/x.log: denied");
  EXPECT_EQ(TranslateGlobal("buffer_empty"), "buffer_empty");
  EXPECT_EQ(TranslateGlobal("not_in_catalogue", 1), "not_in_catalogue");
}

// An empty expected value means the input names no language the catalogue has.
struct NormalizeRow {
  const char* input;
  const char* expected;
};

// The quotes keep blank inputs such as "   " visible in a failure.
void PrintTo(const NormalizeRow& row, std::ostream* os) { *os << "'" << row.input << "'"; }

class NormalizeClientLanguage : public ::testing::TestWithParam<NormalizeRow> {};

TEST_P(NormalizeClientLanguage, MapsLocaleNamesToTheCatalogueLanguages) {
  EXPECT_EQ(normalizeClientLanguage(GetParam().input), GetParam().expected) << "input: '" << GetParam().input << "'";
}

// Surrounding whitespace, letter case and the encoding or modifier suffix do not matter: "
// zh_CN.UTF-8 " is trimmed, loses ".UTF-8" and gives "zh". The rest must match by whole parts, so
// "zhx", "zh-hansx" and "english" are refused although they begin like accepted names. Traditional
// Chinese names give an empty result instead of falling back to "zh".
INSTANTIATE_TEST_SUITE_P(Rows, NormalizeClientLanguage,
                         ::testing::ValuesIn(std::vector<NormalizeRow>{
                             {" zh_CN.UTF-8 ", "zh"},
                             {"\tzh\n", "zh"},
                             {"ZH", "zh"},
                             {"zh-cn", "zh"},
                             {"zh_SG", "zh"},
                             {"zh-Hans", "zh"},
                             {"zh-Hans-CN", "zh"},
                             {"zh_Hans_SG.GB18030@pinyin", "zh"},
                             {"zh-Hant", ""},
                             {"zh-TW", ""},
                             {"zh_HK.UTF-8", ""},
                             {"zh-hansx", ""},
                             {"zhx", ""},
                             {"en", "en"},
                             {"EN", "en"},
                             {"en_US@euro", "en"},
                             {"en-GB.ISO-8859-1", "en"},
                             {"english", ""},
                             {"fr_FR.UTF-8", ""},
                             {"C", ""},
                             {"", ""},
                             {"   ", ""},
                             {".UTF-8", ""},
                         }));

// An error made from catalogue texts keeps its keys and arguments: it reads
// in either language, through the wraps (Errorf) and joins built on it,
// while its own text and identities stay those of the language it was made in.
TEST(ErrorTextIn, RendersTheCataloguePartsOfAnErrorInEitherLanguage) {
  const Translator zh("zh");
  const Error dial = Error::New("dial tcp 127.0.0.1:9: connect: connection refused");
  // The cause appears twice: in the braces, and again as the argument that fills the text. The
  // checks below expect errorIs to find it through both Errorf and Join.
  const Error https = zh.errorf("https_connection_failed", {dial}, dial);
  const Error ended = zh.errorf("client.server_ended_link", {}, "\"Account disabled\"");
  // A catalogue text nested in a plain wrap inside another catalogue text: rendering has to reach
  // the inner one, while the wrap's own English words stay put in both languages.
  const Error gaveUp = zh.errorf("program_exit_max_reconnect_attempts_reached", {ended}, 3,
                                 Errorf("health check failed after reconnect: %w", ended));
  // Join puts each part on a line of its own, and the last part has nothing from the catalogue, so
  // it must read the same in both renderings.
  const Error shown = Error::Join({Errorf("connect: %w", https), gaveUp, Errorf("connection cleanup: %w", Error::New("busy"))});

  EXPECT_EQ(shown.message(),
            "connect: HTTPS连接失败: dial tcp 127.0.0.1:9: connect: connection refused\n"
            "重连 3 次均失败, 已停止重连: health check failed after reconnect: 服务器结束了连接: \"Account disabled\"\n"
            "connection cleanup: busy");
  // The arguments are kept, not just the finished text: the count 3 and the quoted reason reappear
  // inside the English sentences.
  EXPECT_EQ(errorTextIn(shown, "en"),
            "connect: HTTPS connection failed: dial tcp 127.0.0.1:9: connect: connection refused\n"
            "Gave up reconnecting after 3 failed attempts: health check failed after reconnect: Server ended the link: "
            "\"Account disabled\"\n"
            "connection cleanup: busy");
  // Equal to the error's own message because each catalogue part above was made in Chinese.
  EXPECT_EQ(errorTextIn(shown, "zh"), shown.message());
  EXPECT_TRUE(errorIs(shown, dial));
  EXPECT_TRUE(errorIs(shown, ended));

  // Texts that never came from the catalogue stay as they are.
  const Error fixed = Errorf("restore network: %w", Error::New("route delete failed"));
  EXPECT_EQ(errorTextIn(fixed, "zh"), "restore network: route delete failed");
  EXPECT_FALSE(fixed.hasCatalogueText());
  // An empty error renders as an empty string.
  EXPECT_EQ(errorTextIn(Error{}, "en"), "");
}

// A line built from a catalogue text, in each language of the window: its
// own words and the causes the catalogue wrote follow the language (even
// when the cause was made in the other one); a raw cause stays as it came.
TEST(BilingualText, RendersTheKeyAndItsCatalogueCausesInEachLanguage) {
  const Error dial = Error::New("dial tcp 127.0.0.1:9: connect: connection refused");
  // Made in Chinese on purpose: the English half of the second row must still come out in English.
  const Error https = Translator("zh").errorf("https_connection_failed", {dial}, dial);
  const Error chap = Errorf("PPP authentication failed: %w", Error::New("CHAP authentication failed"));
  struct Row {
    BilingualText got;
    BilingualText want;
  };
  // The first row's cause holds plain texts only, so it stays English in both halves and just the
  // leading words change.
  const Row rows[] = {
      {bilingualText("ppp_negotiation_failed", chap),
       {"PPP negotiation failed: PPP authentication failed: CHAP authentication failed",
        "PPP协商失败: PPP authentication failed: CHAP authentication failed"}},
      {bilingualText("gui.connection_failed", Errorf("connect: %w", https)),
       {"Connection failed: connect: HTTPS connection failed: dial tcp 127.0.0.1:9: connect: connection refused",
        "连接失败: connect: HTTPS连接失败: dial tcp 127.0.0.1:9: connect: connection refused"}},
      {bilingualText("gui.vpn_connected"), {"VPN connected", "VPN 已连接"}},
      // A key with a Chinese text only reads as the key in English, as Translate does.
      {bilingualText("ppp.auth_start"), {"ppp.auth_start", "开始身份认证..."}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.want.English;
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas within the braces.
  EXPECT_EQ(errorTexts(https), (BilingualText{"HTTPS connection failed: dial tcp 127.0.0.1:9: connect: connection refused",
                                              "HTTPS连接失败: dial tcp 127.0.0.1:9: connect: connection refused"}));
  // The result is empty even though the error has a message, so a caller must take the text from
  // the error itself in that case.
  EXPECT_TRUE(errorTexts(chap).empty()) << "nothing of it came from the catalogue";
}

// Construction has no earlier language to keep, so a name that normalizes to nothing, "zh-TW"
// included, ends in English; SetLanguage treats the same input differently.
TEST(Translator, UnrecognisedLanguageAtConstructionGivesEnglish) {
  for (const char* language : {"zh-TW", "zh-Hant", "de", "", "pt_BR"}) {
    EXPECT_EQ(NewTranslator(language).GetLanguage(), "en") << language;
  }
  EXPECT_EQ(NewTranslator(" zh_CN.UTF-8 ").GetLanguage(), "zh");
}

// The language goes zh, zh, zh, en, en: only "en_GB.UTF-8" is recognised, and the refused values
// change nothing and report nothing.
TEST(Translator, SetLanguageWithAnUnrecognisedValueKeepsThePreviousOne) {
  Translator translator("zh");
  translator.SetLanguage("zh-TW");
  EXPECT_EQ(translator.GetLanguage(), "zh");
  translator.SetLanguage("");
  EXPECT_EQ(translator.GetLanguage(), "zh");
  translator.SetLanguage("en_GB.UTF-8");
  EXPECT_EQ(translator.GetLanguage(), "en");
  translator.SetLanguage("klingon");
  EXPECT_EQ(translator.GetLanguage(), "en");
  EXPECT_EQ(translator.Translate("client.status_not_connected"), "Not connected");
}

// Both the copy constructor and assignment take the language over, and the copy is independent:
// switching the source to English afterwards leaves it Chinese.
TEST(Translator, CopiesCarryTheLanguage) {
  Translator zh("zh");
  Translator copy(zh);
  EXPECT_EQ(copy.GetLanguage(), "zh");
  Translator en("en");
  en = zh;
  EXPECT_EQ(en.GetLanguage(), "zh");
  zh.SetLanguage("en");
  EXPECT_EQ(copy.GetLanguage(), "zh");
}

// The session's translator is read by its worker threads while the window
// may switch the language; each result must be one of the two whole texts.
TEST(Translator, LanguageSwitchWhileOtherThreadsTranslate) {
  Translator translator("en");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Readers count mismatches here and the main thread asserts once, after they have been joined.
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // The text and the language are read in separate calls, and a switch may fall between
        // them, so each is checked alone and never against the other.
        std::string text = translator.Translate("client.status_connected_to", "h", 1);
        if (text != "Connected to h:1" && text != "已连接到 h:1") bad.fetch_add(1);
        std::string language = translator.GetLanguage();
        if (language != "en" && language != "zh") bad.fetch_add(1);
      }
    });
  }
  // Even steps set Chinese and odd ones English, so the language changes on each of the 2000
  // steps.
  for (int i = 0; i < 2000; ++i) translator.SetLanguage(i % 2 ? "en" : "zh");
  // The readers loop until this is set, so it must come before the joins or they would never
  // return. The joins in turn must finish before the locals captured by reference go out of scope.
  stop.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tessaro
