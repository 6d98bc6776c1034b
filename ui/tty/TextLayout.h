// Turning the engine's code page 949 texts into lines for a character terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korv {
namespace tty {

// A code page 949 text as wide characters of the current locale (setlocale must have
// run). Characters the terminal cannot show become '?'; control characters other than
// the line feed become '?', a tab a space. Only the first kMaxShownBytes bytes (and the
// rest of a character cut there) are shown: more never fits a terminal.
constexpr size_t kMaxShownBytes = 64 * 1024;
std::wstring ToDisplay(const std::string& cp949);
// Bytes in the locale's own character set (a file name, say) as wide characters.
std::wstring FromLocale(const std::string& text);

// Columns a character or text takes on the terminal (Korean syllables take two).
int CharWidth(wchar_t c);
int DisplayWidth(const std::wstring& text);

// Lines of at most `width` columns: a line feed starts a new line, a line too long is
// broken after its last space that fits (the spaces at the break are dropped), and a
// word longer than the width is broken between two characters. At most `maxLines`
// lines: the ones a caller can show.
std::vector<std::wstring> WrapText(const std::wstring& text, int width,
                                   size_t maxLines = static_cast<size_t>(-1));

// The longest prefix of `text` that fits in `width` columns.
std::wstring Clip(const std::wstring& text, int width);
// `text` when it fits in `width` columns; else its start and "..." in that width.
std::wstring Ellipsize(const std::wstring& text, int width);

// A message box's code page 949 text as at most `maxRows` lines of `width` columns
// (see WrapText). A confirmation prompt that needs more rows keeps its name and its
// whole question: only its VAN version is shortened, as little as the rows allow.
std::vector<std::wstring> BoxLines(const std::string& cp949, int width, size_t maxRows);

}  // namespace tty
}  // namespace korv
