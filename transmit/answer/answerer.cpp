/*
 * Answers a request by trying the rules in file order: the first one that matches and can deal
 * with the request's checksum sets state values, may queue an error and may fill a reply. A
 * request that no rule takes goes to the error queue's own commands if they are enabled, and
 * otherwise counts as unmatched. Two sets of numbers run side by side: counts_ holds totals for
 * reports, while numbers_ drives delays, fault picks and reply fields, so a reset can restart the
 * second and keep the first. Both index their per-rule entries as rules_.rules does.
 */
#include "transmit/answer/answerer.h"

#include <algorithm>

#include "transmit/template/seeded.h"

namespace brannoc::answer {

namespace {

// The names an exchange reports for the two built-in commands, whichever accepted spelling the
// request used.
constexpr char kErrorQueryName[] = "SYSTem:ERRor?";
constexpr char kClearName[] = "*CLS";
constexpr char kNoError[] = "0,\"No error\"";
constexpr char kQueueOverflow[] = "-350,\"Queue overflow\"";

tpl::ValueTable InitialState(const Rules& rules) {
  tpl::ValueTable state;
  for (const auto& value : rules.state) state[value.name] = value.initial;
  return state;
}

// std::get throws if Compile yields anything but a pattern, so pass only fixed text known to
// compile.
RequestPattern Builtin(const char* scpi) {
  return std::get<RequestPattern>(RequestPattern::Compile(ScpiPattern{scpi}));
}

// The fingerprints of the rules that set `name`, sorted: who owns a state value.
std::vector<std::string> Owners(const Rules& rules, const std::string& name) {
  std::vector<std::string> owners;
  for (const auto& rule : rules.rules)
    for (const auto& update : rule.set)
      if (update.name == name) owners.push_back(rule.fingerprint);
  // Sorted so that moving rules about in the file does not look like a change of owner to Reload.
  std::sort(owners.begin(), owners.end());
  return owners;
}

// The pointer leads into `rules`, so it must not be used once that object is moved from or its
// state list changes.
const StateValue* Declaration(const Rules& rules, const std::string& name) {
  for (const auto& value : rules.state)
    if (value.name == name) return &value;
  return nullptr;
}

}  // namespace

std::string_view OutcomeName(Exchange::Outcome outcome) {
  switch (outcome) {
    case Exchange::Outcome::Replied:
      return "replied";
    case Exchange::Outcome::Silent:
      return "silent";
    case Exchange::Outcome::Unmatched:
      return "unmatched";
  }
  return "unmatched";
}

std::string_view ByName(Exchange::By by) {
  switch (by) {
    case Exchange::By::Rule:
      return "rule";
    case Exchange::By::ErrorQueue:
      return "error-queue";
    case Exchange::By::Nobody:
      break;
  }
  return "nobody";
}

Answerer::Answerer(Rules rules) {
  // state_ is still empty here, so Reload finds nothing to keep and each value starts at its
  // initial one.
  Reload(std::move(rules));
}

void Answerer::Reload(Rules rules) {
  tpl::ValueTable state = InitialState(rules);
  for (auto& [name, value] : state) {
    const StateValue* before = Declaration(rules_, name);
    const auto kept = state_.find(name);
    // The new declaration is never null, as `name` comes from the new rules. A value that began at
    // 0 and now holds 7 stays 7 if its initial value and owners are unchanged; declared anew with
    // 1, it becomes 1.
    if (before && kept != state_.end() && before->initial == Declaration(rules, name)->initial &&
        Owners(rules_, name) == Owners(rules, name))
      value = kept->second;
  }
  // The old state and rules may be replaced only now, since the loop above compares against both.
  // After the next line `rules` is moved from, so the sizes below come from rules_.
  state_ = std::move(state);
  rules_ = std::move(rules);
  counts_ = AnswerCounts{};
  counts_.rules.resize(rules_.rules.size());
  numbers_ = Numbers{0, std::vector<std::uint64_t>(rules_.rules.size())};
  // Both patterns are set exactly while the queue is enabled; ErrorQueueCommand dereferences them
  // unchecked and relies on this.
  if (rules_.errors.enabled) {
    errorQuery_ = Builtin("SYSTem:ERRor[:NEXT]?");
    clearStatus_ = Builtin("*CLS");
  } else {
    errorQuery_.reset();
    clearStatus_.reset();
    errors_.clear();
  }
}

Exchange Answerer::Answer(std::string_view request, std::chrono::system_clock::time_point now,
                          Clock::time_point requestEnd) {
  Exchange exchange;
  exchange.request = std::string(request);
  ++counts_.requests;
  // Raised before any rule is tried, so unmatched requests also advance the number that delays and
  // the file-wide fault follow.
  ++numbers_.requests;
  for (std::size_t index = 0; index < rules_.rules.size(); ++index) {
    const Rule& rule = rules_.rules[index];
    RuleCounts& counts = counts_.rules[index];
    PatternMatch match = rule.pattern.Match(request);
    if (match.tooComplex) {
      ++counts.tooComplex;
      ++counts_.tooComplex;
      exchange.tooComplex.push_back(rule.name);
      // Giving up is not final for the request: a later rule may still answer it.
      continue;
    }
    if (!match.matched) continue;
    const bool bad = rule.checksum && !ChecksumRight(*rule.checksum, request);
    // Without a reply of its own for a bad checksum, the rule is not this request's.
    if (bad && !rule.onBadChecksum) continue;

    ++counts.matched;
    // Must come before Apply and Reply, which read it as this match's number: a rule's first match
    // is 1.
    ++numbers_.matched[index];
    exchange.by = Exchange::By::Rule;
    exchange.rule = index;
    exchange.ruleName = rule.name;
    exchange.captures = std::move(match.captures);
    // Stands unless Reply fills a reply and changes it to Replied.
    exchange.outcome = Exchange::Outcome::Silent;
    if (bad) {
      exchange.badChecksum = true;
      ++counts.badChecksum;
      // Goes straight to Reply, past Apply, so a request with a wrong checksum changes no state
      // and queues none of the rule's errors.
      Reply(rule, *rule.onBadChecksum, now, requestEnd, exchange);
    } else {
      Apply(rule, now, requestEnd, exchange);
    }
    if (exchange.outcome == Exchange::Outcome::Silent) ++counts.silent;
    return exchange;
  }
  // Tried after the rules, so a rule whose pattern covers one of these commands takes its place.
  if (rules_.errors.enabled && ErrorQueueCommand(request, exchange)) return exchange;
  ++counts_.unmatched;
  if (rules_.errors.enabled) PushError(rules_.errors.unknown);
  return exchange;
}

void Answerer::Apply(const Rule& rule, std::chrono::system_clock::time_point now,
                     Clock::time_point end, Exchange& exchange) {
  const std::uint64_t tick = numbers_.matched[*exchange.rule];
  // Every value is filled from the state before the rule, then all are set.
  tpl::ValueTable next = state_;
  // If a holds 1 and b holds 2, a rule that sets each from the other leaves a at 2 and b at 1.
  for (const auto& update : rule.set)
    next[update.name] =
        update.value.Fill({tick, now, std::nullopt}, {}, {&exchange.captures, &state_}).bytes;
  // Done before Reply, so the reply prints the values this request has just set.
  state_ = std::move(next);
  if (rule.error) PushError(*rule.error);
  if (rule.reply) Reply(rule, *rule.reply, now, end, exchange);
}

void Answerer::Reply(const Rule& rule, const tpl::MessageTemplate& reply,
                     std::chrono::system_clock::time_point now, Clock::time_point end,
                     Exchange& exchange) {
  RuleCounts& counts = counts_.rules[*exchange.rule];
  const std::uint64_t matched = numbers_.matched[*exchange.rule];
  // A fault imposed from outside takes the place of the rules'. A rule's own fault counts the
  // rule's requests; the file-wide one counts the line's.
  const std::optional<ReplyFault> imposed = tpl::TakeImposed(imposed_, end);
  const ReplyFault& fault = imposed ? *imposed : rule.fault ? *rule.fault : rules_.fault;
  // If the line's 10th request is this rule's 3rd match, the rule's own fault is asked about 3 and
  // the file-wide one about 10. An imposed fault is asked about 1 each time, so its pick does not
  // depend on earlier traffic.
  const std::uint64_t n = imposed ? 1 : rule.fault ? matched : numbers_.requests;
  const bool picked = fault.kind != ReplyFault::Kind::None && fault.pick.Selects(n);
  // Leaves before the template is filled, so the exchange has no reply or delay, but state set by
  // Apply stays set. The request counts as faulted here and as silent in Answer.
  if (picked && fault.kind == ReplyFault::Kind::NoReply) {
    exchange.fault = fault.kind;
    exchange.outcome = Exchange::Outcome::Silent;
    ++counts.faulted;
    return;
  }
  tpl::Fault message;
  if (picked && fault.kind == ReplyFault::Kind::Checksum)
    message = {tpl::Fault::Kind::Checksum, 1, 0};
  if (picked && fault.kind == ReplyFault::Kind::Truncate)
    message = {tpl::Fault::Kind::Truncate, 1, fault.bytes};
  tpl::Filled filled =
      reply.Fill({matched, now, std::nullopt}, message, {&exchange.captures, &state_});
  exchange.reply = std::move(filled.bytes);
  exchange.cut = filled.cut;
  exchange.outcome = Exchange::Outcome::Replied;
  exchange.delay = (rule.delay ? *rule.delay : rules_.delay).For(numbers_.requests);
  // A checksum or truncate fault counts only if filling reports that it took effect. A late one
  // leaves the bytes alone, so its kind decides.
  if (picked && (filled.faulted || fault.kind == ReplyFault::Kind::Late)) {
    exchange.fault = fault.kind;
    ++counts.faulted;
  }
  // Added to the normal delay: 50 ms with a late fault of 200 ms gives 250 ms.
  if (exchange.fault == ReplyFault::Kind::Late) exchange.delay += fault.late;
  ++counts.replied;
}

bool Answerer::ErrorQueueCommand(std::string_view request, Exchange& exchange) {
  const bool query = errorQuery_->Match(request).matched;
  if (!query && !clearStatus_->Match(request).matched) return false;
  ++counts_.errorQueue;
  exchange.by = Exchange::By::ErrorQueue;
  exchange.ruleName = query ? kErrorQueryName : kClearName;
  exchange.captures["0"] = std::string(request);
  if (!query) {
    errors_.clear();
    exchange.outcome = Exchange::Outcome::Silent;
    return true;
  }
  std::string error = kNoError;
  // Each query removes the oldest error, so repeated queries drain the queue in order and then get
  // kNoError.
  if (!errors_.empty()) {
    error = std::move(errors_.front());
    errors_.pop_front();
  }
  exchange.reply = error + rules_.errors.end;
  exchange.outcome = Exchange::Outcome::Replied;
  exchange.delay = rules_.delay.For(numbers_.requests);
  return true;
}

void Answerer::PushError(const std::string& error) {
  if (errors_.size() < rules_.errors.capacity) {
    errors_.push_back(error);
    return;
  }
  // As SCPI has it: the newest error gives way to the overflow.
  errors_.back() = kQueueOverflow;
}

std::vector<NamedValue> Answerer::Values() const {
  std::vector<NamedValue> values;
  values.reserve(rules_.state.size());
  // The unchecked find holds because InitialState enters each declared name and nothing erases
  // one.
  for (const StateValue& declared : rules_.state)
    values.push_back({declared.name, state_.find(declared.name)->second});
  return values;
}

std::string Answerer::KnownValues() const {
  if (rules_.state.empty()) return "the rules keep no state values";
  std::string names;
  for (std::size_t k = 0; k < rules_.state.size(); ++k)
    names += (k == 0 ? "" : ", ") + rules_.state[k].name;
  return "the rules keep " + names;
}

std::variant<std::string, tpl::Refused> Answerer::Value(std::string_view name) const {
  const auto found = state_.find(name);
  if (found == state_.end())
    return tpl::Refused{"no state value \"" + std::string(name) + "\": " + KnownValues()};
  return found->second;
}

std::optional<tpl::Refused> Answerer::SetValues(const std::vector<NamedValue>& values) {
  // All names are checked before any value is written, which makes the set all or none and lets
  // the second loop use find unchecked. If a name comes twice, the last value stays.
  for (const NamedValue& value : values)
    if (!state_.contains(value.name))
      return tpl::Refused{"no state value \"" + value.name +
                          "\", so nothing was set: " + KnownValues()};
  for (const NamedValue& value : values) state_.find(value.name)->second = value.value;
  return std::nullopt;
}

std::optional<tpl::Refused> Answerer::Impose(const tpl::ImposedFault& fault) {
  if (auto refused = tpl::RefusedKind(fault.fault.kind, kTextReplyFaults, kTextReplyFaultsWhy))
    return tpl::Refused{std::move(*refused)};
  // Reached only when the kind is accepted, so a refusal leaves an earlier imposed fault in force.
  imposed_ = fault;
  return std::nullopt;
}

void Answerer::Reset() {
  state_ = InitialState(rules_);
  errors_.clear();
  // Sized to the rules again, not just emptied, because Answer indexes it by rule without a check.
  numbers_ = Numbers{0, std::vector<std::uint64_t>(rules_.rules.size())};
  imposed_.reset();
}

}  // namespace brannoc::answer
