// Shortening a code page 949 text for a window that cannot show all of it: what the
// user reads keeps its start and its fixed words, and ends the cut part with "...". And
// the one masker of the FTP user name and password, for the trace, the boxes and
// korvcheck's reports alike.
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
// The same for a text that is cut by position afterwards (the fields of a record): each
// byte of a secret is hidden in place, so everything else stays where it was, and
// ShowHidden shows each run of hidden bytes in a piece of it as "****". Masked after the
// cut, a piece could show part of a secret.
std::string HideSecrets(std::string text, std::vector<std::string> secrets);
std::string ShowHidden(const std::string& text);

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
