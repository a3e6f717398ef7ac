// The PowerShell form of a script as the Windows paths of route
// synchronisation and the gateway run it: an encoded command behind a fixed
// prelude that turns every failing cmdlet into an error and makes the
// output UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/command_runner.h"

namespace tessaro {

inline constexpr std::string_view kPowerShellPrelude =
    "$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';[Console]::OutputEncoding=[System.Text."
    "UTF8Encoding]::new($false);";

// "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand <b64>",
// the Base64 of the UTF-16LE text of the prelude and the script.
CommandSpec gatewayPowerShell(std::string_view script);

// A PowerShell single-quoted literal: quotes doubled inside.
std::string powerShellLiteral(std::string_view value);

}  // namespace tessaro
