/*
 * Reads the text of an address to listen on into host and port, and writes such pairs and the
 * errors back as text. ParseListenAddress cuts at the last colon, checks the host by its form and
 * the port by its range, and returns either the address or the reason, which
 * DescribeListenTextError puts into words. No name is looked up.
 */
#include <charconv>
#include <cstdint>

#include "cli/status/status_server.h"

namespace brannoc::cli {
namespace {

// A whole number from `lo` to `hi`, all of `text`.
bool WholeNumber(std::string_view text, int lo, int hi, int& value) {
  // Five characters are enough for 65535 and too few to overflow an int. from_chars takes a minus
  // sign, so the range check is what turns "-5" away.
  if (text.empty() || text.size() > 5) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= lo && value <= hi;
}

// Four numbers from 0 to 255 with dots between.
bool Ipv4(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    int value = 0;
    // The first three numbers end at a dot, the last at the end of the text. In "1.2.3.4.5" the
    // last part is "4.5", where the number stops short of the end and fails.
    if (dot == std::string_view::npos || dot > 3 ||
        !WholeNumber(text.substr(0, dot), 0, 255, value))
      return false;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return text.empty();
}

// Hexadecimal groups with colons between (and maybe a dotted IPv4 tail); the system checks the
// rest.
bool Ipv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  return text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

}  // namespace

std::variant<ListenAddress, ListenTextError> ParseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view port = text;
  // The last colon, because an IPv6 host has colons itself: "[::1]:8080" gives "[::1]" and "8080".
  // A bare "::1" is cut into ":" and "1" and refused as no address. Text without a colon is all
  // port and leaves the host at its default.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (bracketed ? !Ipv6(host) : !Ipv4(host)) return ListenTextError::NotAnAddress;
    address.host = std::string(host);
  }
  if (!WholeNumber(port, 0, 65535, address.port)) return ListenTextError::NoPort;
  return address;
}

std::string DescribeListenTextError(std::string_view text, ListenTextError error) {
  const std::string quoted = "'" + std::string(text) + "'";
  switch (error) {
    case ListenTextError::NotAnAddress:
      return quoted +
             " is no address to listen on: give PORT, IPV4:PORT or [IPV6]:PORT, with a numeric "
             "address";
    case ListenTextError::NoPort:
      break;
  }
  return quoted + " has no port from 0 to 65535 to listen on";
}

std::string HostAndPort(const std::string& host, int port) {
  // Only an IPv6 host holds a colon, and it needs brackets to set it off from the port: "::1" and
  // 8080 give "[::1]:8080".
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace brannoc::cli
