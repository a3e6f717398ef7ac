/*
 * Formats a Config as translated text from host, port and username.
 */
#include "base/config.h"
#include "base/i18n.h"

namespace tessaro {

std::string Config::String() const {
  return TranslateGlobal("config.string_repr", ServerHost, ServerPort, Username);
}

}  // namespace tessaro
