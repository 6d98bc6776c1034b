// The message catalogue: every text the utility shows, as code page 949 bytes.
#pragma once

#include <string>

#include "resource.h"

namespace korv {

// The string table, entries IDS_UPDATING (1) to IDS_CONNECTING (12); empty for any other number.
const std::string& LoadMessage(int id);

// Texts the engine passes as they are.
namespace text {
extern const char kPackageMissing[];
extern const char kAnotherRun[];
extern const char kLoginNetworkSettings[];  // same bytes as IDS_PC_NETWORK_ERROR
extern const char kLoginModemUnreachable[]; // same bytes as IDS_MODEM_UNREACHABLE
extern const char kPromptHead[];
extern const char kPromptMiddle[];
extern const char kPromptTail[];
extern const char kWordOperation[];  // compared with the first four bytes of a login error
extern const char kWordServer[];
}  // namespace text

// The box the utility shows for a failed login, from the system's error text (at most
// 254 bytes): the network-settings text, the modem-unreachable text, or the error itself.
std::string LoginFailureText(const std::string& error);

}  // namespace korv
