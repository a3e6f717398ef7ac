// machost: prints and edits the simulated macOS host's state file, so a
// person can see (and arrange) what the client does to the "Mac".
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/mac_host_file.h"
#include "platform/mac_host_sim.h"

using namespace tessaro;

namespace {

// Each command named here has its own branch in main, where short forms of these lines also serve
// as error texts; a change to a command's arguments touches both.
const char kUsage[] =
    "usage: machost [--state FILE] COMMAND\n"
    "  show                          summary of services, interfaces, routes, DNS, counters\n"
    "  json                          the whole state file\n"
    "  calls                         every command line that changed the simulated host\n"
    "  seed SCENARIO                 replace the state with a scenario (see: scenarios); its en0, unless\n"
    "                                unplugged there, follows this machine's default route\n"
    "  scenarios                     list the scenarios\n"
    "  run PROGRAM [ARGS...]         answer one command as the simulated Mac would\n"
    "  set-dns SERVICE [ADDR...]     set a service's DNS servers (none: DHCP DNS)\n"
    "  link IFACE active|inactive    plug or unplug an interface's link (unplugged, it stays inactive\n"
    "                                whatever its device's link is, until plugged in again)\n"
    "  ipv4 SERVICE dhcp|off         switch a service's IPv4 configuration\n"
    "  enable SERVICE on|off         enable or disable a service\n"
    "  global-dns [ADDR...]          set or clear the global DNS override\n"
    "  sudo-password on|off          whether sudo asks for a password\n"
    "  clear-calls                   empty the call record\n"
    "The state file defaults to $TESSARO_MACHOST_STATE, else ~/.local/state/tessaro/simulated-mac.json.\n"
    "It shows the Mac as it was last kept, less the utuns whose processes have died (the tool reaps them\n"
    "as the program does); interfaces that stand for devices of the machine take their addresses,\n"
    "routers and name servers from those devices whenever the program reads the Mac.\n";

// Returns the exit status 1, so that callers can print and leave with a single return statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "machost: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Runs one command and returns its exit status: 0 for success, 1 for a failure, 2 for wrong usage,
// or the simulated program's own status for "run". Commands that need no existing state come
// first, then those that only read it. The edits come last: each branch just checks its arguments
// and stores a function, which the common end applies to the file.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string path = defaultMacHostStatePath();
  // Recognised only in front of the command, so that "run" can pass an argument of the same name
  // to its program. Erasing both words puts the command first again.
  if (args.size() >= 2 && args[0] == "--state") {
    path = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // Help that was asked for is output and ends with 0; a missing command is a usage error, so
    // the same text goes to standard error with 2.
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());

  // This command and "seed" are handled before the state is loaded, because they must work when
  // there is no file yet.
  if (cmd == "scenarios") {
    for (const auto& n : machost::scenarioNames()) std::printf("%s\n", n.c_str());
    return 0;
  }
  if (cmd == "seed") {
    if (rest.size() != 1) return fail("seed needs one scenario name");
    auto st = machost::seedScenario(rest[0]);
    if (!st) return fail(st.error().message());
    machost::followMachineDefaultRoute(*st);
    if (Error err = saveMacHostState(path, *st)) return fail(err.message());
    std::printf("seeded %s into %s\n", rest[0].c_str(), path.c_str());
    return 0;
  }

  auto loaded = loadMacHostState(path);
  // Only a file that exists but cannot be understood is replaced. A missing one falls through to
  // the message below, which asks for a scenario.
  if (!loaded && errorIs(loaded.error(), machost::ErrUnreadableState)) {
    // What the program does when it next reads the Mac: the file is kept
    // aside (the host says so on standard error) and a new state seeded.
    (void)Host::open(path);
    loaded = loadMacHostState(path);
  }
  if (!loaded) {
    const bool missing = loaded.error().errnum() == ENOENT;
    return fail(loaded.error().message() + (missing ? " (seed a scenario first)" : ""));
  }
  // Opened as the program opens it, the Mac first does what it did on its
  // own meanwhile: a utun whose process has died goes, with its routes.
  (void)Host::open(path);
  // Read again, because opening the host may have rewritten the file since the first load.
  loaded = loadMacHostState(path);
  if (!loaded) return fail(loaded.error().message());
  // A snapshot for the commands that only look, and for "run". The edits do not use it; their
  // functions take a parameter of the same name, which hides it.
  const machost::State st = std::move(*loaded);

  if (cmd == "show") {
    std::fputs(describeMacHostState(st).c_str(), stdout);
    return 0;
  }
  if (cmd == "json") {
    std::printf("%s\n", machost::toJson(st).dump(2).c_str());
    return 0;
  }
  if (cmd == "calls") {
    for (const auto& c : st.calls) std::printf("%s\n", c.c_str());
    return 0;
  }
  if (cmd == "run") {
    if (rest.empty()) return fail("run needs a program");
    MacHostSimulator sim(path, st);
    // The first word is the program and the others its arguments: "run ifconfig en0 up" gives
    // "ifconfig" with "en0" and "up".
    CommandSpec spec{rest[0], {rest.begin() + 1, rest.end()}, std::nullopt, std::nullopt, false};
    if (rest[0] == "scutil" || rest[0] == "/usr/sbin/scutil") {
      // Without arguments scutil takes its commands from standard input, so that is read to its
      // end. For other programs it is left alone; otherwise the tool would sit waiting at a
      // terminal.
      if (rest.size() == 1) {
        std::string input;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.append(buf, n);
        spec.stdinData = input;
      }
    }
    CommandResult r = sim.run(spec);
    std::fputs(r.output.c_str(), stdout);
    std::fputs(r.errorOutput.c_str(), stderr);
    // The program could not start, or the Mac could not keep what it did.
    if (r.exitCode < 0) return fail(r.err.message());
    // Passed on unchanged, so a script can test the result as it would on a Mac.
    return r.exitCode;
  }

  // An edit reads the state and writes it back under one exclusive lock:
  // what the program changes meanwhile waits for the write and is kept.
  std::function<std::string(machost::State&)> edit;
  // From here each branch stores its change in edit, which returns an empty string on success or
  // the reason for refusing. Wrong arguments return before the lock is taken.
  if (cmd == "set-dns") {
    if (rest.empty()) return fail("set-dns needs a service");
    edit = [&](machost::State& st) -> std::string {
      auto* s = st.findService(rest[0]);
      if (!s) return "no service \"" + rest[0] + "\"";
      // With only a service name the range is empty, which clears the list and so puts the service
      // back on DHCP's servers.
      s->dns.assign(rest.begin() + 1, rest.end());
      return "";
    };
  } else if (cmd == "link") {
    if (rest.size() != 2 || (rest[1] != "active" && rest[1] != "inactive")) return fail("link IFACE active|inactive");
    edit = [&](machost::State& st) -> std::string {
      auto* i = st.findInterface(rest[0]);
      if (!i) return "no interface \"" + rest[0] + "\"";
      // Held against the device's own link until plugged in again.
      i->unplugged = rest[1] == "inactive";
      // The two flags are set together: "inactive" gives unplugged true and active false, "active"
      // the reverse.
      i->active = !i->unplugged;
      return "";
    };
  } else if (cmd == "ipv4") {
    if (rest.size() != 2 || (rest[1] != "dhcp" && rest[1] != "off")) return fail("ipv4 SERVICE dhcp|off");
    edit = [&](machost::State& st) -> std::string {
      auto* s = st.findService(rest[0]);
      if (!s) return "no service \"" + rest[0] + "\"";
      s->ipv4Mode = rest[1];
      return "";
    };
  } else if (cmd == "enable") {
    if (rest.size() != 2 || (rest[1] != "on" && rest[1] != "off")) return fail("enable SERVICE on|off");
    edit = [&](machost::State& st) -> std::string {
      auto* s = st.findService(rest[0]);
      if (!s) return "no service \"" + rest[0] + "\"";
      s->enabled = rest[1] == "on";
      return "";
    };
  } else if (cmd == "global-dns") {
    edit = [&](machost::State& st) -> std::string {
      // No addresses means an empty list, which clears the override.
      st.globalDNS = rest;
      return "";
    };
  } else if (cmd == "sudo-password") {
    if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off")) return fail("sudo-password on|off");
    edit = [&](machost::State& st) -> std::string {
      st.sudoNeedsPassword = rest[0] == "on";
      return "";
    };
  } else if (cmd == "clear-calls") {
    edit = [](machost::State& st) -> std::string {
      st.calls.clear();
      return "";
    };
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Held until main returns, so it spans the read, the edit and the write.
  machost::StateFileLock lock(path, true);
  if (lock.error()) return fail(lock.error().message());
  // Read afresh under the lock: the snapshot above was taken without it, and writing that back
  // could undo a change made since.
  auto current = machost::readStateFile(path);
  if (!current) return fail(current.error().message());
  // A refused edit returns before the write, which leaves the file as it was.
  if (std::string why = edit(*current); !why.empty()) return fail(why);
  if (Error err = machost::writeStateFile(path, *current, lock)) return fail(err.message());
  return 0;
}
