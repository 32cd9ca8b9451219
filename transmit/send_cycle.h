// One tick of the send timer: read the settings, build the message, write it to the port.
#pragma once

#include <string>

#include "platform/serial/serial_api.h"
#include "transmit/messages.h"

namespace brannoc {

// The sending switch: while false, a tick does nothing. Set by the rate controls.
extern bool SendEnabled;

// Where a tick reads the operator's settings: the window's controls, read afresh at each call.
class SendSettings {
 public:
  virtual ~SendSettings() = default;
  virtual std::string PortText() const = 0;
  virtual std::string BaudText() const = 0;
  virtual std::string FrameText() const = 0;
  virtual int FormatIndex() const = 0;
  // The file chosen for "Special"; asked only when that format is chosen.
  virtual std::string FileName() const = 0;
};

// The port name: "COM" and the first character of the port text (just "COM" when it is empty).
std::string PortName(const std::string& portText);

// The parity of a frame code: its second character exactly "O" is odd, "E" even, else none.
serial::BYTE FrameParity(const std::string& frameText);

// Runs one tick. Throws EConvertError for a bad baud text (checked first) or a frame code whose
// first character is no digit; then nothing is built, opened or written. Every other failure is
// silent.
void SendCycle(const SendSettings& settings, serial::SerialApi& api = serial::SystemSerialApi());

}  // namespace brannoc
