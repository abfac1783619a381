/*
 * Finds the known name nearest to a mistyped one, ignoring case, by counting the edits between
 * them.
 */
#include "glimra/suggest.h"

#include <algorithm>
#include <cctype>

namespace glimra {

namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours, each one edit.
size_t Distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  // d[i][j] is the distance between the first i characters of a and the first j of b.
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        // For ab and ba this lowers d[2][2] from 2 to d[0][0] + 1 = 1.
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

// Returns the name in its own spelling, or an empty string when none is near enough.
std::string ClosestName(const std::string& typed,
                        const std::vector<std::string>& known) {
  const std::string low = Lower(typed);
  // One edit per three letters, at least one: 6 letters allow 2, 2 letters allow 1.
  const size_t allowed = std::max<size_t>(1, low.size() / 3);
  std::string best;
  size_t best_distance = allowed + 1;
  for (const std::string& name : known) {
    const size_t distance = Distance(low, Lower(name));
    // Strictly less, so the earlier of two equally near names wins.
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace glimra
