/*
 * Turns the pieces a frame finder cuts from the line's bytes into exchanges that say what arrived,
 * what to send back and how long after the request. Feed, Wake and Cut pass their input to the
 * finder and its pieces to Handle, which has Serve answer the requests and Count tally every
 * outcome. Replies are only built here; the caller sends them. The slaves and their request counts
 * sit in two vectors matched by index, so whatever replaces one must replace the other. Naming,
 * reading and setting values from outside works on the same slaves, so a master's next request
 * sees what was set.
 */
#include "transmit/modbus/line.h"

#include <algorithm>
#include <cstdio>

#include "transmit/template/fault.h"
#include "transmit/template/seeded.h"

namespace brannoc::modbus {

namespace {

// Indexed by the numeric value of Outcome, so the order must be that of the enum. A ninth outcome
// needs its name here and a larger kOutcomeCount: with the count raised alone, the missing name
// would be an empty string and nothing would fail to compile.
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

// Gives "[230, 231]" for two values and "[]" for none.
std::string Values(const std::vector<std::uint16_t>& values) {
  std::string text = "[";
  for (std::size_t k = 0; k < values.size(); ++k)
    text += (k ? ", " : "") + std::to_string(values[k]);
  return text + "]";
}

// The second number is a count, not the last address: first 10 with count 3 gives "10+3", which
// covers 10 to 12.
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
  // The finder's ids were taken from the declaration in the initialiser list, while it was still
  // whole; from here on its slaves are moved out one by one.
  for (SlaveDeclaration& slave : declaration.slaves) slaves_.emplace_back(std::move(slave));
  requests_.assign(slaves_.size(), 0);
}

void ModbusLine::Reload(LineDeclaration declaration) {
  // Taken before the loop below moves the declarations away.
  const SlaveIds owned = Owned(declaration);
  // The new slaves are built beside the old ones, because FindSlave and the old counts must still
  // answer for the old line until the swap at the end.
  std::vector<Slave> slaves;
  std::vector<std::uint64_t> requests;
  slaves.reserve(declaration.slaves.size());
  for (SlaveDeclaration& declared : declaration.slaves) {
    Slave& slave = slaves.emplace_back(std::move(declared));
    std::uint64_t request = 0;
    if (const Slave* before = FindSlave(slave.Id())) {
      slave.KeepWrittenValues(*before);
      // The old slave's offset in slaves_ is also its index in requests_. A slave that had 41
      // requests and keeps its delay and faults goes on with request 42; one whose faults changed
      // goes back to request 1.
      if (SameDraws(before->Declaration(), slave.Declaration()))
        request = requests_[static_cast<std::size_t>(before - slaves_.data())];
    }
    // Pushed for new slaves too, as 0, so that both vectors keep the same length and order.
    requests.push_back(request);
  }
  slaves_ = std::move(slaves);
  requests_ = std::move(requests);
  timing_ = WithSilenceFloor(timing_, declaration.silenceFloor);
  // Only the silence and the ids are handed over; the finder keeps the character time it was built
  // with.
  finder_.Reload(timing_.silence, owned);
}

const Slave* ModbusLine::FindSlave(std::uint8_t id) const {
  const auto found = std::find_if(slaves_.begin(), slaves_.end(),
                                  [&](const Slave& slave) { return slave.Id() == id; });
  // The pointer leads into slaves_ itself. Serve, Reload and SlaveOf subtract slaves_.data() from
  // it to get the slave's index, so it must not become a pointer to a copy.
  return found == slaves_.end() ? nullptr : &*found;
}

Slave* ModbusLine::SlaveFor(std::uint8_t id) {
  // Casting const away is allowed here because this method is not const, so the slaves it finds
  // are not const objects either.
  return const_cast<Slave*>(std::as_const(*this).FindSlave(id));
}

tpl::FillContext ModbusLine::FillAt(Instant at) const {
  // A time before the start counts as the start, which keeps a negative span from becoming a huge
  // unsigned tick.
  const auto since = std::max(at - start_, Clock::duration::zero());
  tpl::FillContext context;
  // Whole seconds since the start, plus one: 0.4 s gives tick 1, 1.0 s gives tick 2 and 2.7 s
  // gives tick 3.
  context.tick = static_cast<std::uint64_t>(since / std::chrono::seconds(1)) + 1;
  // Wall time is derived from the steady clock, so setting the computer's clock while the line
  // runs does not make these times jump.
  context.now = wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
  return context;
}

std::chrono::nanoseconds ModbusLine::DelayFor(const Slave& slave, std::uint64_t request) const {
  // A declared delay shorter than the frame gap is raised to it, so a reply is not due before the
  // line has had that gap after the request.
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
  // Moving values are filled for the moment the request ended, not for when the reply leaves: a
  // long delay does not make the values in it newer.
  const tpl::FillContext when = FillAt(piece.end);

  if (exchange.slave == kBroadcast) {
    exchange.outcome = Outcome::Broadcast;
    const FunctionInfo* function = FindFunction(*exchange.function);
    // A function that is unknown or may not be broadcast reaches no slave, but the exchange still
    // counts as a broadcast.
    if (!function || !function->broadcast) return exchange;
    for (Slave& slave : slaves_) {
      Served served = slave.Serve(pdu, when);
      // The slave has already served the write by now; this only skips the report. The exchange
      // shows the first write that succeeded, while the later slaves still apply theirs. No
      // request count moves for a broadcast and no fault is drawn.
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
  // Counted before use, so a slave's first request is number 1 in the draws of its delay and
  // faults.
  const std::uint64_t request = ++requests_[index];
  const auto& faults = slave->Declaration().faults;
  // When several rules select the same request, the first in declared order wins.
  const auto rule = std::find_if(faults.begin(), faults.end(),
                                 [&](const auto& fault) { return fault.Selects(request); });
  // A fault imposed from outside takes the place of the slave's; the request still counts.
  const std::optional<tpl::ReplyFault> imposed = tpl::TakeImposed(imposed_, piece.end);
  const tpl::ReplyFault applied = imposed                ? *imposed
                                  : rule == faults.end() ? tpl::ReplyFault{}
                                                         : *rule;
  exchange.fault = applied.kind;

  Served served;
  // An imposed exception is answered without asking the slave, so a write in the request is not
  // applied. With every other fault the slave serves first: the write takes hold even when its
  // reply is lost or damaged.
  if (applied.kind == FaultKind::Exception) {
    served.exception = applied.exception;
    // An exception reply is the request's function code with the exception bit set, then the
    // exception code: function 0x03 is answered as 0x83.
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
  // Added on top of the usual delay: 20 ms with 100 ms late makes the reply due 120 ms after the
  // request's end.
  if (applied.kind == FaultKind::Late) exchange.delay += applied.late;
  // The outcome, the values and the delay are already filled in; the empty reply is what tells the
  // caller to send nothing.
  if (applied.kind == FaultKind::NoReply) return exchange;

  // Takes the next id and wraps from the last to 1, so the result is never the broadcast id and
  // never the right one: 7 becomes 8, and 247 becomes 1. The CRC is added afterwards and covers
  // the wrong id, so the id is the only thing wrong with the frame.
  const std::uint8_t id = applied.kind == FaultKind::WrongId
                              ? static_cast<std::uint8_t>(exchange.slave % kLastSlaveId + 1)
                              : exchange.slave;
  exchange.reply = static_cast<char>(id) + served.reply;
  AppendCrc(exchange.reply);
  if (applied.kind == FaultKind::Checksum) {
    const std::size_t end = exchange.reply.size();
    // Inverting both bytes makes certain that they differ from the right CRC, whatever it was.
    exchange.reply[end - 2] = static_cast<char>(~exchange.reply[end - 2]);
    exchange.reply[end - 1] = static_cast<char>(~exchange.reply[end - 1]);
  }
  // Cuts from the end of the finished frame, CRC included. The minimum keeps the subtraction from
  // wrapping: 8 bytes less 3 leaves 5, and 8 less 20 leaves an empty reply, which is not sent.
  if (applied.kind == FaultKind::Truncate)
    exchange.reply.resize(exchange.reply.size() - std::min(applied.bytes, exchange.reply.size()));
  return exchange;
}

void ModbusLine::Count(const Exchange& exchange) {
  const auto outcome = static_cast<std::size_t>(exchange.outcome);
  ++counters_.outcomes[outcome];
  if (exchange.fault != FaultKind::None)
    ++counters_.faults[static_cast<std::size_t>(exchange.fault)];
  // Relies on the enum's order: the outcomes up to OtherReply come from frames with a good CRC. A
  // bad or short frame may carry a function too, but that byte could itself be damaged, so it gets
  // no row of its own.
  if (exchange.outcome <= Outcome::OtherReply && exchange.function)
    ++counters_.byFunction[*exchange.function][outcome];
}

std::vector<Exchange> ModbusLine::Handle(std::vector<Piece> pieces) {
  std::vector<Exchange> exchanges;
  exchanges.reserve(pieces.size());
  // Pieces are served in line order, so a read that arrives in the same burst as a write before it
  // already sees the written values.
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
    // Serve has already set both fields for a request, and garbage has no id to report. A short
    // piece of a single byte keeps slave 0 and no function.
    if (piece.kind != Piece::Kind::Request && piece.kind != Piece::Kind::Garbage &&
        piece.bytes.size() >= 2) {
      exchange.slave = static_cast<std::uint8_t>(piece.bytes[0]);
      exchange.function = static_cast<std::uint8_t>(piece.bytes[1]);
    }
    exchange.requestEnd = piece.end;
    // Moved only now, because Serve and the lines above still read the bytes in place.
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

namespace {

// A slave's values in the order the file declares them (the declaration holds them table by
// table); in the declaration's order when built in code.
std::vector<std::size_t> FileOrder(const Slave& slave) {
  const auto& values = slave.Declaration().values;
  std::vector<std::size_t> order(values.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Sorts indexes rather than values, since callers pass them on to ValuesOf and SetValue, which
  // count in the declaration's order. Values with equal file lines keep that order, as the sort is
  // stable.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return values[a].fileLine < values[b].fileLine;
  });
  return order;
}

}  // namespace

// Gives "slave 7", "slaves 3 and 7" or "slaves 3, 7 and 9", for use in refusals.
std::string ModbusLine::SlaveIdsText() const {
  std::string ids;
  for (std::size_t k = 0; k < slaves_.size(); ++k)
    ids += std::string(k == 0                    ? ""
                       : k + 1 == slaves_.size() ? " and "
                                                 : ", ") +
           std::to_string(slaves_[k].Id());
  return (slaves_.size() == 1 ? "slave " : "slaves ") + ids;
}

std::variant<std::size_t, tpl::Refused> ModbusLine::SlaveOf(std::optional<std::uint8_t> id) const {
  if (!id && slaves_.size() == 1) return std::size_t{0};
  if (!id) return tpl::Refused{"the line plays " + SlaveIdsText() + ": say which slave"};
  if (const Slave* slave = FindSlave(*id)) return static_cast<std::size_t>(slave - slaves_.data());
  return tpl::Refused{"the line plays no slave " + std::to_string(*id) + ", only " +
                      SlaveIdsText()};
}

std::variant<ModbusLine::Found, tpl::Refused> ModbusLine::FindValue(
    std::string_view name, std::optional<std::uint8_t> id) const {
  // Checked first, so that a wrong slave id is not reported as an unknown name.
  if (id && !FindSlave(*id))
    return tpl::Refused{"the line plays no slave " + std::to_string(*id) + ", only " +
                        SlaveIdsText()};
  std::vector<Found> found;
  std::vector<std::string> known;  // the names there are, once each, in declared order
  for (std::size_t at = 0; at < slaves_.size(); ++at) {
    if (id && slaves_[at].Id() != *id) continue;
    const auto& values = slaves_[at].Declaration().values;
    for (const std::size_t index : FileOrder(slaves_[at])) {
      const std::string& named = values[index].name;
      // Unnamed values hold an empty name, so without the first test an empty search would match
      // all of them.
      if (!name.empty() && named == name) found.push_back({at, index});
      if (!named.empty() && std::find(known.begin(), known.end(), named) == known.end())
        known.push_back(named);
    }
  }
  const std::string where = id ? "slave " + std::to_string(*id) : std::string("the line");
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    std::string names;
    for (std::size_t k = 0; k < known.size(); ++k) names += (k == 0 ? "" : ", ") + known[k];
    return tpl::Refused{"no value of " + where + " is named \"" + std::string(name) + "\": " +
                        (known.empty() ? "it names none; reach a cell by table and address"
                                       : "its names are " + names)};
  }
  std::string places;
  for (std::size_t k = 0; k < found.size(); ++k) {
    const Slave& slave = slaves_[found[k].slave];
    const ValueDeclaration& value = slave.Declaration().values[found[k].index];
    places += std::string(k == 0 ? "" : ", ") + "slave " + std::to_string(slave.Id()) + " " +
              std::string(InfoOf(value.table).key) + " " + std::to_string(value.address);
  }
  // When every match lies in one slave, naming the slave would not narrow the choice, so the
  // advice turns to table and address.
  const bool oneSlave = std::all_of(found.begin(), found.end(), [&](const Found& each) {
    return each.slave == found.front().slave;
  });
  return tpl::Refused{"\"" + std::string(name) + "\" names " + std::to_string(found.size()) +
                      " values of " + where + " (" + places +
                      "): " + (oneSlave ? "reach each by table and address" : "say which slave")};
}

std::vector<DeclaredValue> ModbusLine::Values(Instant now) const {
  // One moment for the whole list, so moving values in different slaves are shown at the same
  // tick.
  const tpl::FillContext when = FillAt(now);
  std::vector<DeclaredValue> values;
  for (const Slave& slave : slaves_) {
    const auto& declared = slave.Declaration().values;
    for (const std::size_t index : FileOrder(slave)) {
      const ValueDeclaration& value = declared[index];
      values.push_back({value.name, slave.Id(), value.table, value.address, value.type,
                        slave.ValuesOf(index, when)});
    }
  }
  return values;
}

std::variant<DeclaredValue, tpl::Refused> ModbusLine::Value(std::string_view name,
                                                            std::optional<std::uint8_t> slave,
                                                            Instant now) const {
  auto found = FindValue(name, slave);
  if (auto* refused = std::get_if<tpl::Refused>(&found)) return std::move(*refused);
  const auto [at, index] = std::get<Found>(found);
  const Slave& owner = slaves_[at];
  const ValueDeclaration& value = owner.Declaration().values[index];
  return DeclaredValue{value.name,    owner.Id(), value.table,
                       value.address, value.type, owner.ValuesOf(index, FillAt(now))};
}

namespace {

// The words for a cell, "holding 3 of slave 7".
std::string CellText(std::uint8_t slave, Table table, std::uint16_t address) {
  return std::string(InfoOf(table).key) + " " + std::to_string(address) + " of slave " +
         std::to_string(slave);
}

// Reads the source's text without a check, so call it only for a value that has a source.
std::string Moving(const ValueDeclaration& value) {
  return "moves on its own (source = \"" + value.source->text + "\"), so it cannot be set";
}

}  // namespace

std::variant<std::uint16_t, tpl::Refused> ModbusLine::Cell(std::optional<std::uint8_t> id,
                                                           Table table, std::uint16_t address,
                                                           Instant now) const {
  auto slave = SlaveOf(id);
  if (auto* refused = std::get_if<tpl::Refused>(&slave)) return std::move(*refused);
  const Slave& owner = slaves_[std::get<std::size_t>(slave)];
  if (const auto cell = owner.CellAt(table, address, FillAt(now))) return *cell;
  return tpl::Refused{CellText(owner.Id(), table, address) + " is not declared"};
}

std::optional<tpl::Refused> ModbusLine::SetValues(const std::vector<NamedNumber>& values,
                                                  std::optional<std::uint8_t> slave) {
  // The first loop only checks and remembers, the second only sets, so a refusal at any name
  // leaves all values as they were: with one good number and then 70000 for a u16, the good one is
  // not set either. A name given twice passes, and its last number stays.
  std::vector<Found> targets;
  for (const NamedNumber& named : values) {
    auto found = FindValue(named.name, slave);
    if (auto* refused = std::get_if<tpl::Refused>(&found)) {
      refused->words += "; nothing was set";
      return std::move(*refused);
    }
    const Found target = std::get<Found>(found);
    const ValueDeclaration& value = slaves_[target.slave].Declaration().values[target.index];
    if (value.source)
      return tpl::Refused{"\"" + named.name + "\" " + Moving(value) + "; nothing was set"};
    if (auto unfit = Unfit(value.type, named.value))
      return tpl::Refused{"\"" + named.name + "\": " + *unfit + "; nothing was set"};
    targets.push_back(target);
  }
  // Each number fitted, so targets has one entry per value, in the same order.
  for (std::size_t k = 0; k < values.size(); ++k)
    slaves_[targets[k].slave].SetValue(targets[k].index, values[k].value);
  return std::nullopt;
}

std::optional<tpl::Refused> ModbusLine::SetCell(std::optional<std::uint8_t> id, Table table,
                                                std::uint16_t address, const Number& value) {
  auto slave = SlaveOf(id);
  if (auto* refused = std::get_if<tpl::Refused>(&slave)) return std::move(*refused);
  Slave& owner = slaves_[std::get<std::size_t>(slave)];
  const ValueDeclaration* declared = owner.DeclarationAt(table, address);
  const std::string cell = CellText(owner.Id(), table, address);
  if (!declared) return tpl::Refused{cell + " is not declared"};
  if (declared->source) return tpl::Refused{cell + " " + Moving(*declared)};
  const bool bits = InfoOf(table).bits;
  // The number is judged by the table, not by the declared type: a register that is part of a
  // wider value takes any whole number from 0 to 65535.
  if (auto unfit = Unfit(bits ? ValueType::Bit : ValueType::U16, value))
    return tpl::Refused{cell + ": " + *unfit};
  // The cast loses nothing, as the check above let through only numbers the cell can hold.
  owner.SetCell(table, address, static_cast<std::uint16_t>(RealOf(value)));
  return std::nullopt;
}

std::optional<tpl::Refused> ModbusLine::Impose(const tpl::ImposedFault& fault) {
  imposed_ = fault;
  return std::nullopt;
}

void ModbusLine::Reset(Instant now) {
  std::vector<Slave> slaves;
  slaves.reserve(slaves_.size());
  for (const Slave& slave : slaves_) slaves.emplace_back(slave.Declaration());
  slaves_ = std::move(slaves);
  requests_.assign(slaves_.size(), 0);
  // Must come before start_ changes, as it needs the old start. After 90 s, a line begun at
  // 12:00:00 gets a wall start of 12:01:30: the tick returns to 1 while printed times run on.
  wallStart_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(now - start_);
  start_ = now;
  imposed_.reset();
}

std::string Describe(const Exchange& exchange) {
  std::string text;
  // Garbage has no slave or function to name, so only its size is told.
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
  // With no reply the delay is left out, as nothing is due; a fault that silenced the reply has
  // been named just above.
  if (!exchange.reply.empty()) {
    // Room for the longest delay a 64-bit count of nanoseconds can hold, about 34 characters with
    // the words around it.
    char after[48];
    std::snprintf(after, sizeof after, " reply after %.3f ms",
                  std::chrono::duration<double, std::milli>(exchange.delay).count());
    text += after;
  }
  return text;
}

}  // namespace brannoc::modbus
