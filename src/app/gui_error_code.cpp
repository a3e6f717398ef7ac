#include "app/gui_error_code.h"

#include <cerrno>
#include <functional>
#include <vector>

#include "app/credential_store.h"
#include "app/gui_system_power_probe.h"
#include "base/route_feed.h"
#include "hostnet/route_journal.h"
#include "platform/name_lookup.h"
#include "runtime/context.h"
#include "tunnel/client.h"
#include "tunnel/ppp/ppp_manager.h"
#include "tunnel/ppp/ppp_negotiation.h"
#include "tunnel/ppp_session.h"
#include "tunnel/sstp/tls_conn.h"

namespace tessaro {

namespace {

bool anyInChain(const Error& err, const std::function<bool(const Error&)>& test) {
  if (!err) return false;
  if (test(err)) return true;
  for (const Error& cause : err.causes())
    if (anyInChain(cause, test)) return true;
  return false;
}

bool hasErrno(const Error& err, std::initializer_list<int> codes) {
  return anyInChain(err, [&](const Error& e) {
    if (!e.causes().empty()) return false;  // a leaf carries its own errno
    for (int code : codes)
      if (e.errnum() == code) return true;
    return false;
  });
}

bool isAny(const Error& err, std::initializer_list<const Error*> sentinels) {
  for (const Error* s : sentinels)
    if (errorIs(err, *s)) return true;
  return false;
}

}  // namespace

std::string guiErrorCode(const Error& err) {
  if (!err) return "";
  // Most specific first: what the server or the user can be told to fix
  // wins over the transport symptom that came with it.
  if (errorIs(err, errCHAPAuthenticationFailed)) return "auth_failed";
  if (errorIs(err, errCHAPBadAuthenticator)) return "server_not_verified";
  if (errorIs(err, ErrTLSCertificate)) return "certificate";
  if (errorIs(err, errServerIdentityRefused)) return "server_identity";
  if (errorIs(err, ErrCredentialNotFound)) return "credential_missing";
  // The profile needs more routes than the route journal holds: before the
  // dial, or (the journal's own check) at the network set-up.
  if (errorIs(err, ErrRoutePlanTooLarge)) return "too_many_routes";
  // The direct-route list of the profile could not be loaded before the
  // dial: its address is what to check, whatever the transport said of it
  // (a refusal or a time-out there is not the VPN server's). A connect
  // called off meanwhile stays "cancelled".
  if (errorIs(err, ErrRouteFeedLoad) && !errorIs(err, ErrContextCanceled)) return "route_feed";
  if (errorIs(err, errSstpHTTPStatus)) return "http_rejected";
  if (errorIs(err, errServerRejectedCall)) return "call_rejected";
  // The wake check's name lookup: the tunnel came up, and what failed is a
  // name server's answer (refused, silent or empty), not the server.
  if (errorIs(err, errResumeNameCheck)) return "wake_dns";
  if (errorIs(err, ErrNoSuchHost)) return "unknown_host";
  // A name server refused, stayed silent or failed the question: the
  // network's DNS is at fault, not the server the name stands for.
  if (errorIs(err, ErrNameLookupFailed)) return "name_lookup";
  if (isAny(err, {&errServerRequestedDisconnect, &errServerAbortedCall, &errPeerTerminatedPPP})) return "server_ended";
  // The frame reader marks the SSTP protocol violations it reports; the
  // call set-up, a message out of place.
  if (anyInChain(err, [](const Error& e) { return e.message().rfind("PROTOCOL_ERROR:", 0) == 0; })) return "protocol";
  if (errorIs(err, errUnexpectedSstpMessage)) return "protocol";
  // The server hung up: after the HTTP exchange, during the set-up, or on a
  // link that then failed its check.
  if (errorIs(err, errServerClosedConnection)) return "server_closed";
  if (errorIs(err, errReconnectHealthCheckFailed)) return "health_check";
  if (errorIs(err, errReconnectLinkDropped)) return "link_dropped";
  if (hasErrno(err, {ECONNREFUSED})) return "refused";
  if (hasErrno(err, {ENETUNREACH, EHOSTUNREACH, ENETDOWN})) return "unreachable";
  if (hasErrno(err, {ETIMEDOUT}) || isAny(err, {&ErrIOTimeout, &ErrDeadlineExceeded})) return "timeout";
  if (hasErrno(err, {ECONNRESET, ECONNABORTED, EPIPE}) || isAny(err, {&ErrEOF, &ErrUnexpectedEOF}))
    return "server_closed";
  if (errorIs(err, ErrTLS)) return "tls_failed";
  if (errorIs(err, ErrContextCanceled)) return "cancelled";
  if (errorIs(err, errPPPNegotiationFailed)) return "ppp_failed";
  return "unknown";
}

GUINameCheck guiNameCheck(const std::string& code, const Error& err) {
  if (code == "wake_dns") return resumeNameCheckOf(err);
  if (code != "name_lookup") return {};
  // Asked of the name servers the Mac (or the chosen interface) gave.
  NameLookupFailure failed = nameLookupFailureOf(err);
  if (failed.empty()) return {};
  return {failed.name, failed.servers, "system"};
}

}  // namespace tessaro
