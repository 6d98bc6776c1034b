// Letter case as Windows ignores it in names: Unicode's simple case folding.
#pragma once

#include <cstdint>

namespace korv {
namespace pack {

// The code point `code` folds to (itself when it has no other case).
uint32_t FoldCodePoint(uint32_t code);

}  // namespace pack
}  // namespace korv
