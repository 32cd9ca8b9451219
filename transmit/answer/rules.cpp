// A line's framing from its rules.
#include "transmit/answer/rules.h"

namespace brannoc::answer {

Framing LineFraming(const Rules& rules, std::uint32_t baud, unsigned bitsPerCharacter) {
  // Works on a copy, so `rules` keep their character counts. A gap count matters only when the
  // framing is a silence gap, an idle count with every kind.
  Framing framing = rules.framing;
  if (auto* gap = std::get_if<SilenceGap>(&framing.how); gap && rules.gapCharacters > 0)
    gap->gap = CharacterTimes(rules.gapCharacters, baud, bitsPerCharacter);
  if (rules.idleCharacters > 0)
    framing.idleDrop = CharacterTimes(rules.idleCharacters, baud, bitsPerCharacter);
  return framing;
}

}  // namespace brannoc::answer
