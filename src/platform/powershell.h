// PowerShell for the Windows paths: the encoded form in which route
// synchronisation and the gateway run their scripts (behind a fixed prelude
// that turns every failing cmdlet into an error and makes the output
// UTF-8), and the single-quoted literal every value inserted into a script
// takes (the host network's route plans included).
#pragma once

#include <string>
#include <string_view>

#include "platform/command_runner.h"

namespace tessaro {

inline constexpr std::string_view kPowerShellPrelude =
    "$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';[Console]::OutputEncoding=[System.Text."
    "UTF8Encoding]::new($false);";

// "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand <b64>",
// the Base64 of the UTF-16LE text of the prelude and the script; the one
// form of both the route-synchronisation and the gateway scripts.
CommandSpec gatewayPowerShell(std::string_view script);

// A PowerShell single-quoted literal: each ' doubled, the whole enclosed in
// ' (so that no text can leave the literal).
std::string powerShellLiteral(std::string_view value);

// UTF-8 text as UTF-16 little-endian code units; an invalid byte becomes
// U+FFFD, as Go decodes it.
std::string utf16LittleEndian(std::string_view text);

}  // namespace tessaro
