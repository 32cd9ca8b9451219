// Helpers for the message template tests: parsing that must succeed, fixed instants and fills.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "transmit/template/message_template.h"

namespace brannoc::test {

// The template of `text`; a parse error fails the test and gives the empty template.
inline tpl::MessageTemplate MustParse(std::string_view text) {
  auto parsed = tpl::ParseTemplate(text);
  if (const auto* error = std::get_if<tpl::TemplateError>(&parsed)) {
    ADD_FAILURE() << "template \"" << text << "\" refused: " << tpl::FormatError(*error);
    return std::get<tpl::MessageTemplate>(tpl::ParseTemplate(""));
  }
  return std::get<tpl::MessageTemplate>(parsed);
}

// The UTC instant y-m-d h:mi:s plus `nanos`.
inline std::chrono::system_clock::time_point UtcAt(int y, unsigned m, unsigned d, int h, int mi,
                                                   int s, std::int64_t nanos = 0) {
  using namespace std::chrono;
  const sys_days day{year{y} / month{m} / std::chrono::day{d}};
  return system_clock::time_point{duration_cast<system_clock::duration>(
      (day + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos}).time_since_epoch())};
}

// The bytes of `t` filled for `tick` at `now`, local time being UTC plus `localOffset`.
inline std::string FillAt(const tpl::MessageTemplate& t, std::uint64_t tick,
                          std::chrono::system_clock::time_point now = {},
                          std::chrono::seconds localOffset = {}) {
  return t.Fill({tick, now, localOffset}).bytes;
}

}  // namespace brannoc::test
