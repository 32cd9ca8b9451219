/*
 * Runs one tick from the settings' texts to the port write, behind a global switch. The numbers
 * are parsed before the message is built, so a conversion error leaves both the output buffer and
 * the port alone.
 */
#include "transmit/send_cycle.h"

#include "platform/sysutils.h"
#include "transmit/port_output.h"

namespace brannoc {

bool SendEnabled = false;

std::string PortName(const std::string& portText) {
  std::string name = "COM";
  if (!portText.empty()) name += portText.front();
  return name;
}

serial::BYTE FrameParity(const std::string& frameText) {
  // On an empty text substr(1, 1) would throw std::out_of_range, hence the length check; "8E1"
  // yields "E", even parity.
  const std::string second = frameText.size() >= 2 ? frameText.substr(1, 1) : std::string();
  if (second == "O") return serial::ODDPARITY;
  if (second == "E") return serial::EVENPARITY;
  return serial::NOPARITY;
}

void SendCycle(const SendSettings& settings, serial::SerialApi& api) {
  if (!SendEnabled) return;
  const std::string portName = PortName(settings.PortText());
  const std::int32_t baudRate = StrToInt(settings.BaudText());
  const std::string frame = settings.FrameText();
  const std::int32_t dataBits = StrToInt(frame.substr(0, 1));
  const serial::BYTE parity = FrameParity(frame);

  if (!FillOutputBuffer(settings.FormatIndex(), [&settings] { return settings.FileName(); }))
    return;
  WriteToPort(portName.c_str(), baudRate, dataBits, parity, api);
}

}  // namespace brannoc
