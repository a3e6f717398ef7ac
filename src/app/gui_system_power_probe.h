// The network checks of a wake reconnect: the wait for the physical link
// before the old session is retired, the wait for a physical default route
// before each attempt, and the wake check that proves a new tunnel carries
// traffic (an SSTP echo over the new connection and the server's name
// resolving, through the local DNS proxy when it is on). Every wait ends
// with its context.
#pragma once

#include <memory>

#include "app/gui_records.h"
#include "base/config.h"
#include "platform/command_runner.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "tunnel/client.h"

namespace tessaro {

// Polls every 500 ms until the default route of `host` (the process's
// when null) leaves through a physical interface with a gateway; the
// context's error once it ends.
Error waitForGUIResumePhysicalNetworkWith(HostPtr host, const ContextPtr& ctx, const Config& config);

// Polls the session's physical profile every 250 ms until it has an address
// and a router.
Error waitForResumePhysicalLink(Harborline& client, const ContextPtr& ctx);
// The same wait without a session: the physical profile of `host` (the
// process's when null) as `config` selects it.
Error waitForGUIResumePhysicalLinkWith(HostPtr host, const ContextPtr& ctx, const Config& config);

inline constexpr Duration kWakeCheckLimit = std::chrono::seconds(2);
// The name check's own limit, well inside the check's: a silent name server
// is then reported with the name and the server, not as the check's bare
// deadline.
inline constexpr Duration kWakeNameCheckLimit = std::chrono::milliseconds(1500);

// The wake check on the session's live connection, bounded by `limit` and
// by the session's connect lifecycle. A connection that fails it has its
// I/O closed. A name server that refused or failed the name check, or
// stayed silent while the echo came back, is the failure ("wake DNS: ..."),
// also when `limit` ran out during its lookup (whose verdict is then waited
// for: its own limit ends it); a silent one with no echo back leaves the
// deadline.
Error probeNetworkAfterResume(Harborline& client, const ContextPtr& parent, Duration limit = kWakeCheckLimit);

// Resolves the server's name (both families) with our own DNS queries:
// through the local DNS proxy when it is enabled, else through the name
// servers `host` (the process's when null) resolves with now. An address
// needs no lookup. A failure that is not the context's holds
// errResumeNameCheck and, where servers were asked, names the name and
// them (resumeNameCheckOf).
Error probeResumeDNS(const ContextPtr& ctx, const Config* config, const HostPtr& host = nullptr);
inline const Error errResumeNameCheck = Error::Sentinel("the server's name did not resolve after the wake");
// The name and the name servers of a failed name check, read back from its
// error (anywhere in the chain); empty when `err` holds none.
GUINameCheck resumeNameCheckOf(const Error& err);
// The address at which the proxy of `listen` answers locally ("" means
// "127.0.0.1:53"; 0.0.0.0 and empty hosts become 127.0.0.1, :: becomes ::1).
Result<std::string> resumeDNSProxyAddress(const std::string& listen);

}  // namespace tessaro
