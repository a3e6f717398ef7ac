// The Windows backend of the gateway: WinNAT, per-interface IPv4
// forwarding with journal checkpoints, and the return routes' inspection.
#include <cstdio>

#include "gateway/gateway_windows.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

std::string P(std::string_view v) { return powerShellLiteral(v); }

// Checks in order that the cmdlets exist, that the provider answers, and that the host has no NAT
// object yet. The @(...) wrapper makes Count work for zero or one result too.
const char* const kCapabilityScript =
    "foreach($cmd in @('Get-NetNat','New-NetNat','Remove-NetNat','Get-NetNatStaticMapping','Get-NetRoute','New-NetRoute',"
    "'Remove-NetRoute','Get-NetIPInterface','Set-NetIPInterface')){if(-not (Get-Command $cmd -ErrorAction "
    "SilentlyContinue)){throw ('Windows LAN gateway requires WinNAT/NetTCPIP; missing '+$cmd+'. This Windows edition or "
    "installation does not provide this capability')}};try{$existing=@(Get-NetNat -ErrorAction Stop)}catch{throw "
    "('Windows LAN gateway requires a usable WinNAT provider; the cmdlet is present but its provider capability check "
    "failed: '+$_.Exception.Message)};if($existing.Count -ne 0){throw 'WinNAT already has an object (for example "
    "Docker/WSL/Hyper-V); refusing to replace or share it'}";

// An empty route store makes Get-NetRoute raise a not-found error, so that one error counts as no
// routes while others are rethrown; otherwise a host without persistent routes would fail the
// inventory. Passing @($rows) through -InputObject keeps the output a JSON array even for a single
// row.
const char* const kRouteInventoryScript =
    "function Get-SstpStoreRoutes([string]$store){try{@(Get-NetRoute -AddressFamily IPv4 -PolicyStore $store -ErrorAction "
    "Stop)}catch{if($_.FullyQualifiedErrorId -ceq 'CmdletizationQuery_NotFound_AddressFamily,Get-NetRoute' -and "
    "$_.CategoryInfo.Category -eq [System.Management.Automation.ErrorCategory]::ObjectNotFound){return};throw}};"
    "$rows=@(foreach($store in @('ActiveStore','PersistentStore')){foreach($r in @(Get-SstpStoreRoutes $store))"
    "{[pscustomobject]@{Prefix=[string]$r.DestinationPrefix;Device=[string]$r.InterfaceAlias;IfIndex=[int]"
    "$r.InterfaceIndex;Gateway=[string]$r.NextHop;Metric=[uint32]$r.RouteMetric;Protocol=[string]$r.Protocol;"
    "Store=$store}}});ConvertTo-Json -InputObject @($rows) -Depth 4 -Compress";

// Prints one JSON object whose keys match what decodeWindowsGatewayState reads. The boot ticks
// tell one Windows session from the next, and the single preferred LAN address is written as a
// /32. Zero or several matches for an interface or address throw, since picking one would be a
// guess.
std::string snapshotScript(const GatewaySpec& spec) {
  const std::string lan = P(spec.config.lan_interface);
  // The tunnel comes first, the LAN interface second. Later checks compare entries by position, so
  // this order must stay the same as in windowsGatewayHealthScript.
  return "$interfaces=@();foreach($name in @(" + P(spec.tun) + "," + lan +
         ")){$i=@(Get-NetIPInterface -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction Stop | Where-Object "
         "{$_.InterfaceAlias -ceq $name});if($i.Count -ne 1){throw 'Windows gateway interface identity is ambiguous'};"
         "$interfaces += [pscustomobject]@{name=$name;index=[int]$i[0].InterfaceIndex;before=[string]$i[0].Forwarding}};"
         "$lan=@(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop | Where-Object {$_.InterfaceAlias -ceq " +
         lan +
         " -and $_.AddressState -eq 'Preferred'});if($lan.Count -ne 1){throw 'Windows gateway requires one preferred IPv4 "
         "address on the LAN interface'};[pscustomobject]@{boot_id=(Get-CimInstance Win32_OperatingSystem -ErrorAction "
         "Stop).LastBootUpTime.ToUniversalTime().Ticks.ToString();external_prefix=([string]$lan[0].IPAddress+'/32');"
         "interfaces=@($interfaces)} | ConvertTo-Json -Depth 5 -Compress";
}

}  // namespace

GatewayOutput GatewayManager::windowsRun(const std::string& script) {
  CommandSpec powershell = gatewayPowerShell(script);
  return run(GatewayCommand{powershell.program, powershell.args, ""});
}

Error GatewayManager::checkpoint() { return saveLocked(); }

// Returns a copy. Callers that change a phase must assign it back to state_->Windows before
// calling checkpoint, or the save misses the change.
Result<windowsGatewayState> GatewayManager::windowsJournal() {
  if (!state_ || !state_->Windows) return Fail(Error::New("invalid Windows gateway journal identity"));
  return *state_->Windows;
}

// Answers "1" when both interfaces have forwarding enabled, "0" otherwise. The first call fills
// the journal in memory; later calls compare the live identity with the journal and leave its
// recorded values alone. state_ must be set.
GatewayOutput GatewayManager::windowsReadForwarding() {
  GatewayOutput out = windowsRun(snapshotScript(state_->Spec));
  if (out.err) return {"", out.err, out.exitStatus};
  auto doc = parseJsonAnswer(out.output.starts_with("\xEF\xBB\xBF") ? out.output.substr(3) : out.output,
                             "Windows forwarding state", JsonLimits{65536, 8});
  const char* const kUndecodable = "cannot decode Windows forwarding state";
  if (!doc) return {"", answerError(kUndecodable, doc.error()), 0};
  auto fresh = decodeWindowsGatewayState(*doc);
  if (!fresh) return {"", Error::New(kUndecodable), 0};
  // The script reports no NAT mode, so it is carried over from the journal; a first snapshot gets
  // internal-only below.
  const std::optional<windowsGatewayState> recorded = state_->Windows;
  if (recorded) fresh->NATMode = recorded->NATMode;
  // Validation runs against a copy with the future version, so a rejected snapshot leaves state_
  // untouched.
  GatewayState check = *state_;
  if (!recorded) {
    fresh->NATMode = "internal-only";
    check.Version = 2;
  }
  if (auto err = validateWindowsGatewayRecord(check, *fresh)) return {"", err, 0};
  // The first snapshot alone becomes the journal. After forwarding is switched on, a live read
  // says Enabled while the journal must still say Disabled, because restoration relies on the
  // earlier value.
  if (!recorded) {
    state_->Version = 2;
    state_->Windows = *fresh;
  } else {
    if (fresh->BootID != recorded->BootID || fresh->ExternalPrefix != recorded->ExternalPrefix) {
      return {"", Error::New("Windows gateway boot or LAN address changed; retaining journal"), 0};
    }
    for (size_t i = 0; i < fresh->Interfaces.size(); ++i) {
      if (fresh->Interfaces[i].Name != recorded->Interfaces[i].Name ||
          fresh->Interfaces[i].Index != recorded->Interfaces[i].Index) {
        return {"", Error::New("Windows gateway interface changed; retaining journal"), 0};
      }
    }
  }
  bool all = true;
  for (const auto& i : fresh->Interfaces) all = all && i.Before == "Enabled";
  return {all ? "1" : "0", {}, 0};
}

// Enables forwarding one interface at a time with the journal written ahead: save pending, run the
// change, save changed. A process that dies in between leaves a phase that tells
// windowsRestoreForwarding what may have happened. A value other than "1" is refused, because
// turning forwarding off needs the per-interface record.
GatewayOutput GatewayManager::windowsSetForwarding(const std::string& value) {
  if (value != "1") return {"", Error::New("Windows forwarding restoration requires its per-interface snapshot"), 0};
  if (auto read = windowsReadForwarding(); read.err) return read;
  auto w = windowsJournal();
  if (!w) return {"", w.error(), 0};
  for (auto& i : w->Interfaces) {
    // An interface that already forwarded gets no phase, so restoration leaves it on.
    if (i.Before == "Enabled") continue;
    i.Phase = "pending";
    state_->Windows = *w;
    if (auto err = checkpoint()) return {"", err, 0};
    // Index and name are checked together, and forwarding must still be Disabled right before the
    // change. If something else enabled it meanwhile, the script throws instead of claiming that
    // change.
    std::string script = Sprintf(
        "$i=@(Get-NetIPInterface -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction Stop | Where-Object "
        "{$_.InterfaceIndex -eq %d -and $_.InterfaceAlias -ceq %s});if($i.Count -ne 1 -or [string]$i[0].Forwarding -ne "
        "'Disabled'){throw 'Forwarding changed before enabling'};Set-NetIPInterface -AddressFamily IPv4 -InterfaceIndex %d "
        "-Forwarding Enabled -PolicyStore ActiveStore -ErrorAction Stop",
        i.Index, P(i.Name), i.Index);
    if (auto out = windowsRun(script); out.err) return out;
    i.Phase = "changed";
    state_->Windows = *w;
    if (auto err = checkpoint()) return {"", err, 0};
  }
  return {"", {}, 0};
}

// Undoes the recorded changes. A failure is collected and the loop goes on, so one broken
// interface does not keep the other from being restored; the failed one keeps its phase for a
// later attempt.
Error GatewayManager::windowsRestoreForwarding() {
  if (auto read = windowsReadForwarding(); read.err) return read.err;
  auto w = windowsJournal();
  if (!w) return w.error();
  std::vector<Error> errs;
  for (auto& i : w->Interfaces) {
    // Skips interfaces that were on beforehand, were not touched, or are already restored, so the
    // call can be repeated.
    if (i.Before == "Enabled" || i.Phase.empty() || i.Phase == "restored") continue;
    std::string script = Sprintf(
        "$i=@(Get-NetIPInterface -AddressFamily IPv4 -PolicyStore ActiveStore -ErrorAction Stop | Where-Object "
        "{$_.InterfaceIndex -eq %d -and $_.InterfaceAlias -ceq %s});if($i.Count -ne 1){throw 'Forwarding interface changed "
        "before cleanup'};",
        i.Index, P(i.Name));
    // Pending means that the change was announced but its success was not recorded. If forwarding
    // is still Disabled, there is nothing to undo and the phase moves to restored; otherwise it is
    // unknown who enabled it, and the script throws.
    if (i.Phase == "pending") {
      script +=
          "$pendingForwarding=$true;if([string]$i[0].Forwarding -ne 'Disabled'){throw 'An unacknowledged forwarding "
          "mutation is ambiguous; retaining it and its journal for operator recovery'};";
    } else {
      // The change was confirmed, so forwarding is switched off if it is still on; an interface
      // already Disabled passes.
      script += Sprintf(
          "if([string]$i[0].Forwarding -eq 'Enabled'){Set-NetIPInterface -AddressFamily IPv4 -InterfaceIndex %d "
          "-Forwarding Disabled -PolicyStore ActiveStore -ErrorAction Stop}",
          i.Index);
    }
    if (auto out = windowsRun(script); out.err) {
      errs.push_back(out.err);
      continue;
    }
    i.Phase = "restored";
    state_->Windows = *w;
    if (auto err = checkpoint()) errs.push_back(err);
  }
  return Error::Join(errs);
}

// The local checks come before the slower PowerShell run. They need a filled journal, so without
// one windowsReadForwarding has to succeed first.
Error GatewayManager::windowsPreflightBackend() {
  if (state_->Spec.config.allowed_sources.size() != 1) {
    return Error::New(
        "Windows WinNAT supports one internal source prefix; configure exactly one allowed_sources CIDR");
  }
  if (auto err = validateWindowsGatewayState(*state_)) return err;
  if (auto out = windowsRun(kCapabilityScript); out.err) return Errorf("Windows LAN gateway capability check failed: %w", out.err);
  return {};
}

// Builds the ownership check shared by installation and removal. A NAT counts as owned when its
// name, internal prefix and external prefix match the state and it has no static mappings; a
// mismatch throws before the removal step.
std::string GatewayManager::windowsNATCheckScript(bool remove) {
  auto w = windowsJournal();
  const std::string name = P(windowsGatewayNATName(*state_));
  const std::string internal = P(state_->Spec.config.allowed_sources.empty() ? "" : state_->Spec.config.allowed_sources[0]);
  const std::string external = w ? windowsGatewayNATExternalPrefix(*state_, *w) : "";
  std::string s = "$all=@(Get-NetNat -ErrorAction Stop);$owned=@($all | Where-Object {$_.Name -ceq " + name + "});";
  // For removal a missing NAT is success, which lets an interrupted cleanup run again. After
  // installation the gateway's NAT must be the sole one on the host.
  s += remove ? "if($owned.Count -eq 0){return};" : "if($all.Count -ne 1){throw 'Windows NAT inventory changed'};";
  s += "if(@(Get-NetNatStaticMapping -ErrorAction Stop | Where-Object {$_.NatName -ceq " + name +
       "}).Count -ne 0){throw 'Foreign static mappings were added to the owned NAT; retaining it'};";
  s += "if($owned.Count -ne 1 -or [string]$owned[0].InternalIPInterfaceAddressPrefix -ne " + internal +
       " -or [string]$owned[0].ExternalIPInterfaceAddressPrefix -ne " + (external.empty() ? "''" : P(external)) +
       "){throw 'Windows NAT ownership changed; refusing to use or remove it'};";
  if (remove) {
    s += "$owned[0] | Remove-NetNat -Confirm:$false -ErrorAction Stop;";
    s += "if(@(Get-NetNat -ErrorAction Stop | Where-Object {$_.Name -ceq " + name +
         "}).Count -ne 0){throw 'Windows NAT removal could not be verified; retaining journal'};";
  } else {
    s += "if(-not $owned[0].Active){throw 'Windows NAT is inactive'};";
  }
  return s;
}

// Order matters: identity is confirmed against the journal, then the return routes are added, then
// the NAT is created and checked. An error returns at once without undoing the earlier steps here.
Error GatewayManager::windowsInstallBackend() {
  if (auto read = windowsReadForwarding(); read.err) return read.err;
  if (auto err = installGatewayRoutes()) return err;
  auto w = windowsJournal();
  if (!w) return w.error();
  const std::string external = windowsGatewayNATExternalPrefix(*state_, *w);
  // The count is repeated right before creation, as a NAT may have appeared since the preflight.
  std::string script = "if(@(Get-NetNat -ErrorAction Stop).Count -ne 0){throw 'A NAT object appeared before installation; "
                       "refusing to replace it'};New-NetNat -Name " +
                       P(windowsGatewayNATName(*state_)) + " -InternalIPInterfaceAddressPrefix " +
                       P(state_->Spec.config.allowed_sources.empty() ? "" : state_->Spec.config.allowed_sources[0]);
  if (!external.empty()) script += " -ExternalIPInterfaceAddressPrefix " + P(external);
  script += " -ErrorAction Stop | Out-Null";
  if (auto out = windowsRun(script); out.err) return out.err;
  return windowsRun(windowsNATCheckScript(false)).err;
}

// Removes in the reverse order of installation. If the NAT check refuses, the routes stay in
// place. Forwarding is left to windowsRestoreForwarding.
Error GatewayManager::windowsRemoveBackend() {
  if (auto err = validateWindowsGatewayState(*state_)) return err;
  if (auto read = windowsReadForwarding(); read.err) return read.err;
  if (auto out = windowsRun(windowsNATCheckScript(true)); out.err) return out.err;
  return removeGatewayRoutes();
}

// Looks the route up by its prefix text, so cidr must be in the form toString produces. Two
// matching rows are an error, since one answer could not describe both; no match gives a default
// RouteInspection.
Result<GatewayManager::RouteInspection> GatewayManager::windowsInspectGatewayRoute(const std::string& cidr) {
  GatewayOutput out = windowsRun(kRouteInventoryScript);
  if (out.err) return Fail(out.err);
  auto rows = parseRouteSyncWindowsRoutes(out.output);
  if (!rows) return Fail(rows.error());
  const routeSyncOSRoute* found = nullptr;
  for (const auto& r : *rows) {
    if (r.Prefix.toString() != cidr) continue;
    if (found) return Fail(Error::New("ambiguous active/persistent Windows return route"));
    found = &r;
  }
  if (!found) return RouteInspection{};
  return RouteInspection{true, found->Device, windowsGatewayRouteOwned(windowsGatewayRouteState(*state_), *found)};
}

}  // namespace tessaro
