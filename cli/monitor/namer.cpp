#include "cli/monitor/namer.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace brannoc::monitor {
namespace {

struct Alignment {
  std::size_t edits = 0;
  std::vector<ByteDiff> diffs;
};

// The fewest single-byte edits that turn `expected` into `got`, when at most `limit`, and where
// they are. Only alignments within `limit` of the diagonal can cost `limit` or less, so the table
// holds just that band: row i, column j of the full table lives at band[i][j - i + limit].
std::optional<Alignment> Align(std::string_view expected, std::string_view got, std::size_t limit) {
  const std::size_t n = expected.size(), m = got.size();
  if ((n > m ? n - m : m - n) > limit) return std::nullopt;
  const std::size_t width = 2 * limit + 1;
  const std::size_t beyond = limit + 1;  // any cost over the limit
  std::vector<std::size_t> band((n + 1) * width, beyond);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& {
    return band[i * width + (j + limit - i)];
  };
  const auto inBand = [&](std::size_t i, std::size_t j) {
    return j + limit >= i && j <= i + limit && i <= n && j <= m;
  };

  for (std::size_t i = 0; i <= n; ++i) {
    std::size_t rowBest = beyond;
    const std::size_t from = i > limit ? i - limit : 0;
    for (std::size_t j = from; j <= std::min(m, i + limit); ++j) {
      std::size_t cost = beyond;
      if (i == 0)
        cost = j;
      else if (j == 0)
        cost = i;
      else {
        cost = at(i - 1, j - 1) + (expected[i - 1] != got[j - 1] ? 1 : 0);
        if (inBand(i - 1, j)) cost = std::min(cost, at(i - 1, j) + 1);
        if (inBand(i, j - 1)) cost = std::min(cost, at(i, j - 1) + 1);
      }
      at(i, j) = std::min(cost, beyond);
      rowBest = std::min(rowBest, at(i, j));
    }
    if (rowBest > limit) return std::nullopt;
  }
  if (at(n, m) > limit) return std::nullopt;

  // Walks back from the end, taking a match or a changed byte before a missing or an extra one.
  enum class Step { Same, Changed, Missing, Extra };
  std::vector<Step> steps;
  std::size_t i = n, j = m;
  while (i > 0 || j > 0) {
    const std::size_t here = at(i, j);
    if (i > 0 && j > 0) {
      const bool same = expected[i - 1] == got[j - 1];
      if (here == at(i - 1, j - 1) + (same ? 0 : 1)) {
        steps.push_back(same ? Step::Same : Step::Changed);
        --i, --j;
        continue;
      }
    }
    if (i > 0 && inBand(i - 1, j) && here == at(i - 1, j) + 1) {
      steps.push_back(Step::Missing);
      --i;
    } else {
      steps.push_back(Step::Extra);
      --j;
    }
  }
  std::reverse(steps.begin(), steps.end());

  Alignment alignment{at(n, m), {}};
  bool inRun = false;
  i = j = 0;
  for (const Step step : steps) {
    if (step == Step::Same) {
      inRun = false;
      ++i, ++j;
      continue;
    }
    if (!inRun) alignment.diffs.push_back({i, j, {}, {}});
    inRun = true;
    ByteDiff& run = alignment.diffs.back();
    if (step != Step::Extra) run.expected += expected[i++];
    if (step != Step::Missing) run.got += got[j++];
  }
  return alignment;
}

}  // namespace

MessageNamer::MessageNamer(std::vector<NamedMessage> references, std::size_t maxEdits)
    : references_(std::move(references)), maxEdits_(maxEdits) {}

Naming MessageNamer::Name(std::string_view bytes) const {
  for (const NamedMessage& reference : references_)
    if (reference.bytes == bytes) return {MatchKind::Exact, reference.name, 0, {}};

  Naming best;
  for (const NamedMessage& reference : references_) {
    std::size_t limit = std::min(maxEdits_, reference.bytes.size() / 4);
    // A later message must do better than the best so far to take its place.
    if (best.kind == MatchKind::Near) limit = std::min(limit, best.edits - 1);
    if (limit == 0) continue;
    if (auto alignment = Align(reference.bytes, bytes, limit))
      best = {MatchKind::Near, reference.name, alignment->edits, std::move(alignment->diffs)};
  }
  return best;
}

std::string Describe(const Naming& naming) {
  switch (naming.kind) {
    case MatchKind::Exact:
      return naming.name + ", exact";
    case MatchKind::Near:
      return naming.name + ", differs in " + std::to_string(naming.edits) +
             (naming.edits == 1 ? " byte" : " bytes");
    case MatchKind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace brannoc::monitor
