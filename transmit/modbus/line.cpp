#include "transmit/modbus/line.h"

#include <algorithm>
#include <cstdio>

#include "transmit/template/fault.h"
#include "transmit/template/seeded.h"

namespace brannoc::modbus {

namespace {

constexpr std::string_view kOutcomeNames[kOutcomeCount] = {
    "answered",    "exception", "broadcast", "other-slave",
    "other-reply", "bad-crc",   "short",     "garbage",
};

SlaveIds Owned(const LineDeclaration& declaration) {
  SlaveIds owned;
  for (const SlaveDeclaration& slave : declaration.slaves) owned.set(slave.id);
  return owned;
}

// Whether a slave's delays and faults are drawn alike in `before` and `after`: then its request
// count goes on over a reload, as the draws for request n are the same.
bool SameDraws(const SlaveDeclaration& before, const SlaveDeclaration& after) {
  return before.delay == after.delay && before.faults == after.faults;
}

std::string Values(const std::vector<std::uint16_t>& values) {
  std::string text = "[";
  for (std::size_t k = 0; k < values.size(); ++k)
    text += (k ? ", " : "") + std::to_string(values[k]);
  return text + "]";
}

std::string RangeText(const AddressRange& range) {
  return std::to_string(range.first) + "+" + std::to_string(range.count);
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

ModbusLine::ModbusLine(LineDeclaration declaration, LineTiming timing, Instant start,
                       std::chrono::system_clock::time_point wallStart)
    : timing_(timing),
      start_(start),
      wallStart_(wallStart),
      finder_(timing.silence, timing.character, Owned(declaration)) {
  for (SlaveDeclaration& slave : declaration.slaves) slaves_.emplace_back(std::move(slave));
  requests_.assign(slaves_.size(), 0);
}

void ModbusLine::Reload(LineDeclaration declaration) {
  const SlaveIds owned = Owned(declaration);
  std::vector<Slave> slaves;
  std::vector<std::uint64_t> requests;
  slaves.reserve(declaration.slaves.size());
  for (SlaveDeclaration& declared : declaration.slaves) {
    Slave& slave = slaves.emplace_back(std::move(declared));
    std::uint64_t request = 0;
    if (const Slave* before = FindSlave(slave.Id())) {
      slave.KeepWrittenValues(*before);
      if (SameDraws(before->Declaration(), slave.Declaration()))
        request = requests_[static_cast<std::size_t>(before - slaves_.data())];
    }
    requests.push_back(request);
  }
  slaves_ = std::move(slaves);
  requests_ = std::move(requests);
  timing_ = WithSilenceFloor(timing_, declaration.silenceFloor);
  finder_.Reload(timing_.silence, owned);
}

const Slave* ModbusLine::FindSlave(std::uint8_t id) const {
  const auto found = std::find_if(slaves_.begin(), slaves_.end(),
                                  [&](const Slave& slave) { return slave.Id() == id; });
  return found == slaves_.end() ? nullptr : &*found;
}

Slave* ModbusLine::SlaveFor(std::uint8_t id) {
  return const_cast<Slave*>(std::as_const(*this).FindSlave(id));
}

tpl::FillContext ModbusLine::FillAt(Instant at) const {
  const auto since = std::max(at - start_, Clock::duration::zero());
  tpl::FillContext context;
  context.tick = static_cast<std::uint64_t>(since / std::chrono::seconds(1)) + 1;
  context.now = wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
  return context;
}

std::chrono::nanoseconds ModbusLine::DelayFor(const Slave& slave, std::uint64_t request) const {
  return std::max<std::chrono::nanoseconds>(slave.Declaration().delay.For(request),
                                            timing_.frameGap);
}

Exchange ModbusLine::Serve(Piece& piece) {
  Exchange exchange;
  exchange.slave = static_cast<std::uint8_t>(piece.bytes[0]);
  exchange.function = static_cast<std::uint8_t>(piece.bytes[1]);
  exchange.requestEnd = piece.end;
  const std::string_view pdu =
      std::string_view(piece.bytes).substr(1, piece.bytes.size() - kFrameOverhead + 1);
  const tpl::FillContext when = FillAt(piece.end);

  if (exchange.slave == kBroadcast) {
    exchange.outcome = Outcome::Broadcast;
    const FunctionInfo* function = FindFunction(*exchange.function);
    if (!function || !function->broadcast) return exchange;
    for (Slave& slave : slaves_) {
      Served served = slave.Serve(pdu, when);
      if (served.exception || exchange.written.count) continue;
      exchange.written = served.written;
      exchange.writtenValues = std::move(served.writtenValues);
    }
    return exchange;
  }
  Slave* slave = SlaveFor(exchange.slave);
  if (!slave) {
    exchange.outcome = Outcome::OtherSlave;
    return exchange;
  }

  const auto index = static_cast<std::size_t>(slave - slaves_.data());
  const std::uint64_t request = ++requests_[index];
  const auto& faults = slave->Declaration().faults;
  const auto rule = std::find_if(faults.begin(), faults.end(),
                                 [&](const auto& fault) { return fault.Selects(request); });
  const tpl::ReplyFault applied = rule == faults.end() ? tpl::ReplyFault{} : *rule;
  exchange.fault = applied.kind;

  Served served;
  if (applied.kind == FaultKind::Exception) {
    served.exception = applied.exception;
    served.reply = {static_cast<char>(*exchange.function | kExceptionBit),
                    static_cast<char>(applied.exception)};
  } else {
    served = slave->Serve(pdu, when);
  }
  exchange.outcome = served.exception ? Outcome::Exception : Outcome::Answered;
  exchange.exception = served.exception;
  exchange.read = served.read;
  exchange.written = served.written;
  exchange.readValues = std::move(served.readValues);
  exchange.writtenValues = std::move(served.writtenValues);
  exchange.delay = DelayFor(*slave, request);
  if (applied.kind == FaultKind::Late) exchange.delay += applied.late;
  if (applied.kind == FaultKind::NoReply) return exchange;

  const std::uint8_t id = applied.kind == FaultKind::WrongId
                              ? static_cast<std::uint8_t>(exchange.slave % kLastSlaveId + 1)
                              : exchange.slave;
  exchange.reply = static_cast<char>(id) + served.reply;
  AppendCrc(exchange.reply);
  if (applied.kind == FaultKind::Checksum) {
    const std::size_t end = exchange.reply.size();
    exchange.reply[end - 2] = static_cast<char>(~exchange.reply[end - 2]);
    exchange.reply[end - 1] = static_cast<char>(~exchange.reply[end - 1]);
  }
  if (applied.kind == FaultKind::Truncate)
    exchange.reply.resize(exchange.reply.size() - std::min(applied.bytes, exchange.reply.size()));
  return exchange;
}

void ModbusLine::Count(const Exchange& exchange) {
  const auto outcome = static_cast<std::size_t>(exchange.outcome);
  ++counters_.outcomes[outcome];
  if (exchange.fault != FaultKind::None)
    ++counters_.faults[static_cast<std::size_t>(exchange.fault)];
  if (exchange.outcome <= Outcome::OtherReply && exchange.function)
    ++counters_.byFunction[*exchange.function][outcome];
}

std::vector<Exchange> ModbusLine::Handle(std::vector<Piece> pieces) {
  std::vector<Exchange> exchanges;
  exchanges.reserve(pieces.size());
  for (Piece& piece : pieces) {
    Exchange exchange;
    switch (piece.kind) {
      case Piece::Kind::Request:
        exchange = Serve(piece);
        break;
      case Piece::Kind::Reply:
        exchange.outcome = Outcome::OtherReply;
        break;
      case Piece::Kind::BadCrc:
        exchange.outcome = Outcome::BadCrc;
        break;
      case Piece::Kind::Short:
        exchange.outcome = Outcome::Short;
        break;
      case Piece::Kind::Garbage:
        exchange.outcome = Outcome::Garbage;
        break;
    }
    if (piece.kind != Piece::Kind::Request && piece.kind != Piece::Kind::Garbage &&
        piece.bytes.size() >= 2) {
      exchange.slave = static_cast<std::uint8_t>(piece.bytes[0]);
      exchange.function = static_cast<std::uint8_t>(piece.bytes[1]);
    }
    exchange.requestEnd = piece.end;
    exchange.request = std::move(piece.bytes);
    Count(exchange);
    exchanges.push_back(std::move(exchange));
  }
  return exchanges;
}

std::vector<Exchange> ModbusLine::Feed(std::string_view bytes, Instant at) {
  return Handle(finder_.Feed(bytes, at));
}

std::vector<Exchange> ModbusLine::Wake(Instant now) {
  return Handle(finder_.Wake(now));
}

std::vector<Exchange> ModbusLine::Cut() {
  return Handle(finder_.Cut());
}

std::string Describe(const Exchange& exchange) {
  std::string text;
  if (exchange.outcome == Outcome::Garbage)
    return "garbage (" + std::to_string(exchange.request.size()) + " bytes)";
  text = "slave " + std::to_string(exchange.slave);
  if (exchange.function) text += " " + FunctionName(*exchange.function);
  if (exchange.outcome != Outcome::Answered)
    text += " " + std::string(OutcomeName(exchange.outcome));
  if (exchange.written.count)
    text += " wrote " + RangeText(exchange.written) + " " + Values(exchange.writtenValues);
  if (exchange.read.count)
    text += " read " + RangeText(exchange.read) + " " + Values(exchange.readValues);
  if (exchange.exception) text += " (" + ExceptionName(*exchange.exception) + ")";
  if (exchange.fault != FaultKind::None) text += " fault " + std::string(FaultName(exchange.fault));
  if (!exchange.reply.empty()) {
    char after[48];
    std::snprintf(after, sizeof after, " reply after %.3f ms",
                  std::chrono::duration<double, std::milli>(exchange.delay).count());
    text += after;
  }
  return text;
}

}  // namespace brannoc::modbus
