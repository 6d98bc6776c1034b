// The message catalogue: every text the utility shows, as code page 949 bytes. Its source
// is messages/catalogue.toml; the build writes Messages.cpp and the headers from it.
#pragma once

#include <string>

#include "MessageTexts.h"
#include "resource.h"

namespace korv {

// The string table, entries 1 (IDS_UPDATING) to KORV_MESSAGE_COUNT; empty for any other
// number. The engine's other texts are korv::text::k... (MessageTexts.h).
const std::string& LoadMessage(int id);

// The box the utility shows for a failed login, from the system's error text (at most
// 254 bytes): the network-settings text, the modem-unreachable text, or the error itself.
std::string LoginFailureText(const std::string& error);

}  // namespace korv
