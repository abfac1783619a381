// "did you mean": the known name closest to a misspelt one.
#pragma once

#include <string>
#include <vector>

namespace glimra {

// The name in known closest to typed by edit distance (a swap of two
// neighbours counts as one edit), or "" when none is close enough to be a
// likely slip: at most one edit in a short name, a third of its letters in
// a longer one. Letter case counts as no edit.
std::string ClosestName(const std::string& typed,
                        const std::vector<std::string>& known);

}  // namespace glimra
