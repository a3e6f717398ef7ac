// The class of a failure the window explains in the user's words: one
// stable code per kind of failure, found by the identities an error carries
// (sentinels and errno values along its chain), never by its text. The page
// turns a code into a headline and a hint in the user's language and keeps
// the technical text for its details.
#pragma once

#include <string>

#include "app/gui_records.h"
#include "runtime/error.h"

namespace tessaro {

// One of: "auth_failed", "server_not_verified", "certificate",
// "server_identity", "http_rejected", "call_rejected" (a Call Connect Nak),
// "unknown_host", "wake_dns" (the wake check could not resolve the
// server's name where it asked), "name_lookup" (the name servers asked for
// a name refused, stayed silent or failed the question), "server_ended",
// "protocol", "health_check", "link_dropped", "refused", "unreachable",
// "timeout", "tls_failed", "server_closed", "cancelled", "ppp_failed",
// "credential_missing" (no remembered password for the profile as it is),
// "too_many_routes" (the profile's routes do not fit the route journal),
// "route_feed" (the profile's direct-route list could not be loaded);
// "unknown" for anything else; "" for no error. The controller adds codes
// of its own where it knows the phase: "config", "network_recovery",
// "cleanup_failed", "quit_cancelled" (a quit given up because the clean-up
// failed), "network_unavailable" and "auth_failed_saved_kept" (the
// refused password is forgotten, and one kept from before is still there
// for the next Connect with an empty password field).
std::string guiErrorCode(const Error& err);

// The name and the name servers the card of class `code` names: those of a
// failed wake name check ("wake_dns") or of a failed lookup
// ("name_lookup"); empty for every other class.
GUINameCheck guiNameCheck(const std::string& code, const Error& err);

}  // namespace tessaro
