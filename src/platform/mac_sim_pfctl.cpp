// pfctl over the model's packet filter: status, the main rule set with the
// system's "com.apple/*" hooks, and rule sets loaded into named anchors.
#include <sstream>

#include "platform/mac_host_sim.h"

namespace tessaro::machost {

namespace {

// Keeps rule text per anchor in st.pfAnchors and answers pfctl's show and load commands from it. A
// load is checked line by line against the known rule openings and stored as the raw text;
// splitting into translation and filter rules happens when it is shown. The main rule set is fixed
// text, and loading requires an anchor name. Both showing and loading require st.privileged.
const char* const kRuleStarts[] = {"nat ",   "no nat ", "rdr ",        "binat ",      "pass ",
                                   "block ", "anchor ", "nat-anchor ", "rdr-anchor ", "scrub "};

// The trailing space in each prefix keeps longer words such as "nat-anchor" from matching "nat ".
bool isNatRule(const std::string& line) {
  return line.starts_with("nat ") || line.starts_with("no nat ") || line.starts_with("rdr ") ||
         line.starts_with("binat ");
}

// The loaded lines of one kind, comments and blank lines dropped.
std::string showAnchor(const std::string& rules, bool nat) {
  std::istringstream in(rules);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // With nat true this keeps the translation rules, with nat false all the others, so each kept
    // line appears in exactly one of the two listings.
    if (isNatRule(line) == nat) out += line + "\n";
  }
  return out;
}

// A parse check: every line that is not blank or a comment must start a rule.
std::string syntaxErrors(const std::string& rules) {
  std::istringstream in(rules);
  std::string out;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines and comments are skipped, so the number fits the input: a bad
    // rule after one comment and one blank line is reported as stdin:3.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    bool known = false;
    for (const char* start : kRuleStarts) known = known || line.starts_with(start);
    if (!known) out += "stdin:" + std::to_string(number) + ": syntax error\n";
  }
  return out;
}

}  // namespace

ToolOutput runPfctl(State& st, const std::vector<std::string>& args, const std::string& input) {
  std::string anchor;
  std::vector<std::string> a = args;
  // The anchor option is recognised only in front; removing it lets the later checks use fixed
  // positions.
  if (a.size() >= 2 && a[0] == "-a") {
    anchor = a[1];
    a.erase(a.begin(), a.begin() + 2);
  }
  if (a.size() == 2 && a[0] == "-s") {
    if (!st.privileged) return ToolOutput::fail(1, "pfctl: /dev/pf: Permission denied\n");
    if (a[1] == "info" && anchor.empty()) {
      return ToolOutput::ok(std::string("Status: ") + (st.pfEnabled ? "Enabled" : "Disabled") +
                            " for 0 days 00:12:34           Debug: Urgent\n");
    }
    if (a[1] != "nat" && a[1] != "rules") return ToolOutput::fail(1, "pfctl: Illegal show option " + a[1] + "\n");
    if (anchor.empty()) {
      return ToolOutput::ok(a[1] == "nat" ? "nat-anchor \"com.apple/*\" all\nrdr-anchor \"com.apple/*\" all\n"
                                          : "scrub-anchor \"com.apple/*\" all fragment reassemble\n"
                                            "anchor \"com.apple/*\" all\n");
    }
    // An anchor that was never loaded shows as empty output with success, not as an error.
    auto it = st.pfAnchors.find(anchor);
    return ToolOutput::ok(it == st.pfAnchors.end() ? "" : showAnchor(it->second, a[1] == "nat"));
  }
  // The dry-run flag must come directly before -f, after any anchor option.
  bool parseOnly = !a.empty() && a[0] == "-n";
  if (parseOnly) a.erase(a.begin());
  if (a.size() == 2 && a[0] == "-f" && a[1] == "-" && !anchor.empty()) {
    if (!st.privileged) return ToolOutput::fail(1, "pfctl: /dev/pf: Permission denied\n");
    if (std::string errors = syntaxErrors(input); !errors.empty()) {
      return ToolOutput::fail(1, errors + "pfctl: Syntax error in config file: pf rules not loaded\n");
    }
    // Returns after the syntax check but before the map is touched, so a dry run reports errors
    // and leaves the state alone.
    if (parseOnly) return ToolOutput::ok();
    ToolOutput out = ToolOutput::ok();
    // Empty input removes the anchor, and changed is set only if it existed. Input holding nothing
    // but comments is not empty and is stored.
    if (input.empty()) {
      out.changed = st.pfAnchors.erase(anchor) > 0;
    } else {
      st.pfAnchors[anchor] = input;
      out.changed = true;
    }
    return out;
  }
  return ToolOutput::fail(64, "usage: pfctl [-AdeghMmNnOPqRrvz] [-a anchor] [-f file] [-s modifier]\n");
}

}  // namespace tessaro::machost
