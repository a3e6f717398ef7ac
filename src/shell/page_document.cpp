#include "shell/page_document.h"

#include <openssl/sha.h>

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/base64.h"
#include "shell/embedded_assets.h"

namespace tessaro {

namespace {

struct InlineElement {
  enum class Kind { Script, Style } kind;
  std::string_view text;
};

// The opening tag's attributes decide whether a script runs: one with src
// runs no inline text, and a data block (JSON) is not run at all.
bool runsInlineText(std::string_view attributes) {
  if (attributes.find(" src=") != std::string_view::npos) return false;
  const auto type = attributes.find(" type=");
  if (type == std::string_view::npos) return true;
  const std::string_view value = attributes.substr(type + 6);
  for (std::string_view runnable : {"\"module\"", "\"text/javascript\"", "module", "text/javascript"}) {
    if (value.starts_with(runnable)) return true;
  }
  return false;
}

// The inline scripts and style sheets of the program's own built document:
// lower-case tags, as the page's build writes them, whose text holds no
// closing tag (the build checks that).
std::vector<InlineElement> inlineElements(std::string_view document) {
  std::vector<InlineElement> found;
  size_t at = 0;
  while (true) {
    const size_t script = document.find("<script", at);
    const size_t style = document.find("<style", at);
    const size_t open = std::min(script, style);
    if (open == std::string_view::npos) break;
    const bool isScript = open == script;
    const size_t tagEnd = document.find('>', open);
    if (tagEnd == std::string_view::npos) break;
    const std::string_view closing = isScript ? "</script" : "</style";
    const size_t close = document.find(closing, tagEnd + 1);
    if (close == std::string_view::npos) break;
    const std::string_view attributes = document.substr(open, tagEnd - open);
    if (!isScript || runsInlineText(attributes)) {
      found.push_back({isScript ? InlineElement::Kind::Script : InlineElement::Kind::Style,
                       document.substr(tagEnd + 1, close - tagEnd - 1)});
    }
    at = close + closing.size();
  }
  return found;
}

std::string hashSource(std::string_view text) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return " 'sha256-" + base64Encode(std::span<const uint8_t>(digest, sizeof(digest))) + "'";
}

void appendToDirective(std::string& policy, std::string_view directive, const std::string& sources) {
  if (sources.empty()) return;
  auto at = policy.find(directive);
  if (at == std::string::npos) return;
  at = policy.find(';', at);
  policy.insert(at == std::string::npos ? policy.size() : at, sources);
}

}  // namespace

std::string pageContentSecurityPolicy(std::string_view document) {
  std::string scripts, styles;
  for (const InlineElement& e : inlineElements(document)) {
    (e.kind == InlineElement::Kind::Script ? scripts : styles) += hashSource(e.text);
  }
  std::string policy(kPageContentSecurityPolicy);
  appendToDirective(policy, "script-src ", scripts);
  appendToDirective(policy, "style-src ", styles);
  return policy;
}

std::string documentWithPolicy(std::string_view document, std::string_view policy) {
  // The policy is the program's own text: no quote or angle bracket in it.
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
  std::string out(document);
  const auto head = out.find("<head>");
  out.insert(head == std::string::npos ? 0 : head + 6, meta);
  return out;
}

}  // namespace tessaro
