// The rules of a small power supply, for the tests of answering lines: *IDN? answered, a voltage
// set (no reply) and read back from the line's state.
#pragma once

namespace brannoc::test {

inline constexpr const char* kSupplyRules = R"(
[framing]
end = ['\n']

[state]
volts = "0"

[[rule]]
name = "identify"
exact = '*IDN?'
reply = 'FAKE,1\n'

[[rule]]
name = "set"
scpi = 'VOLTage <v:number>'
set = { volts = '{capture:v}' }

[[rule]]
name = "read"
scpi = 'VOLTage?'
reply = '{state:volts}\n'
)";

}  // namespace brannoc::test
