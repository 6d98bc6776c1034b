// Shortening a code page 949 text for a window that cannot show all of it: what the
// user reads keeps its start and its fixed words, and ends the cut part with "...".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korv {

// What a shortened part ends with.
extern const char kEllipsis[];  // "..."

// The length of the longest start of `text` of at most `maxBytes` bytes that does not
// end between the lead and the trail byte of a double-byte character.
size_t Cp949Prefix(const std::string& text, size_t maxBytes);

// `text` with every occurrence of each secret (the FTP user name and password) shown as
// "****"; the longest secret is hidden first, so one inside another is never half shown.
std::string MaskSecrets(std::string text, std::vector<std::string> secrets);

// `text` itself when it has at most `maxBytes` bytes; else its start and "...", at most
// `maxBytes` bytes in all (just "..." when `maxBytes` leaves no room for more).
std::string ShortenText(const std::string& text, size_t maxBytes);

// Where the VAN version sits in a confirmation prompt built from the prompt head, the
// VAN name, the prompt middle, the version and the prompt tail; false for any other text.
bool FindPromptVersion(const std::string& text, size_t& start, size_t& size);

// A confirmation prompt with its VAN version shortened to `maxVersionBytes` (see
// ShortenText): the head, the name, the middle and the whole question stay. Any other
// text is returned as it is.
std::string ShortenPrompt(const std::string& text, size_t maxVersionBytes);

}  // namespace korv
