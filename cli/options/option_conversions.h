// What the command line's option texts come to: the window's own conversions wherever the window
// has a control for the setting, and the few texts only the command line takes.
#pragma once

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sysutils.h"
#include "transmit/line_settings.h"
#include "transmit/template/fault.h"
#include "transmit/template/message_template.h"

namespace brannoc::cli {

// An option that converts but makes no sense, such as an interval of 0 ms.
class UsageError : public Exception {
 public:
  using Exception::Exception;
};

// The window's port text for a --port value. The window takes a port text's first character as
// the port number ("1" is COM1), or a text beginning with "/" as a device path; the command line
// also takes "COM" and one character, in any case, as that character ("COM1" and "com1" give
// "1"). "COM" and a number past 9 is that port's device where the system has one (on Windows
// "COM13" gives "\\.\COM13"). Throws UsageError for an empty text, which names no port, and for
// "COM" without exactly one character after it (COM, COM12 on Linux), which the window's rule
// would turn into COMC, and for a text holding a NUL byte, which the system would open cut short
// at the NUL (that refusal does not repeat the text). Any other text is the window's. `name` is how
// the refusal names the option ("--port", or a rig file's "port").
std::string WindowPortText(std::string_view typed, std::string_view name = "--port");

// The interval of --every in milliseconds: "1s" and "5s" as the window's two rate buttons give
// them, any other text as its typed interval (IntervalFromText with "." as the decimal separator,
// so "-1" wraps to 4294967295). Throws UsageError naming the option with what the conversion
// refused in the window's words ("--every 1e30: Invalid floating point operation"), and for an
// interval of 0 ms ("0", "0.5"). `name` names the option in refusals.
std::uint32_t EveryInterval(const std::string& text, std::string_view name = "--every");
// An interval given as a whole number of milliseconds (a rig file's `every = 250`): 1 to the
// longest interval; refused in EveryInterval's words otherwise.
std::uint32_t EveryInterval(std::int64_t milliseconds, std::string_view name);

// The rate of a baud text and the frame of a frame code, through the one grammar (ParseBaud,
// ParseFrame). Throw UsageError naming `name` (an option, "--frame", or a rig key, "frame") with
// the reason: "--frame \"8X9\" is no frame: the parity is N, O, E, M or S".
std::int32_t BaudOption(std::string_view name, std::string_view text);
Frame FrameOption(std::string_view name, std::string_view text);

// Whether a modem line's text asks it raised: "on" (true) or "off" (false), in any case. Throws
// UsageError naming `option` ("--dtr" or "--rts") for any other text.
bool ModemLineRaised(std::string_view option, const std::string& text);

// The gap between paced bytes of --byte-gap or byte_gap: milliseconds as the window's interval
// box reads them (StrToFloat with "." as the decimal separator), fractions kept, rounded up to
// the microsecond. Throws what the conversion throws (EConvertError for "abc"), and UsageError
// for a negative gap or one longer than the longest interval (4294967295 ms), naming `name`.
std::chrono::microseconds ByteGap(const std::string& text, std::string_view name = "--byte-gap");
// The same for a gap given as a number of milliseconds (a rig file's `byte_gap = 2.5`).
std::chrono::microseconds ByteGap(double milliseconds, std::string_view name);

// The format index of a sample message's name, any case ("vesk" is Vesk); -1 for no such name.
int MessageFormatIndex(std::string_view name);

// The message template in `path`. Throws UsageError "<path>:<line>:<column>: <why>" for one that
// does not parse, and "cannot read the template file <path>: <why>" for one that cannot be read
// (ReadTextFile's refusals), before anything is sent.
tpl::MessageTemplate LoadTemplate(const std::string& path);

// The words that refuse an empty text where a name or a value is needed.
inline constexpr std::string_view kMustNotBeEmpty = "must not be empty";

// Checks of option texts as CLI11 runs them while parsing; a refusal reads "--option: <why>".
// NotEmpty: kMustNotBeEmpty, for a file name or an interval given as "".
CLI::Validator NotEmpty();
// A whole number of 1 or more: "3x is not a whole number", "must be greater than 0".
CLI::Validator WholeNumberAboveZero();
// A number in milliseconds greater than 0 and at most `most` (infinity: no upper bound): "must be
// greater than 0", "must be at most 60000 ms" (also for "inf" and 1e300), "nan is not a number".
CLI::Validator MillisecondsUpTo(double most);
// For a duration with a unit: a number before the unit ("s" alone is refused: "s has no number
// before its unit").
CLI::Validator NumberBeforeUnit();

// The fault of a --fault text ("checksum/every=10", "truncate=5/every=50"; empty: none). Throws
// UsageError naming `name` for any other text.
tpl::Fault ParseFaultText(const std::string& text, std::string_view name = "--fault");

}  // namespace brannoc::cli
