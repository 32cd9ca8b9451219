#include "window/form_behaviour.h"

#include <utility>
#include <variant>

#include "brannoc/version.h"
#include "platform/float_convert.h"
#include "transmit/port_worker.h"

namespace brannoc {
namespace {

constexpr std::uint32_t kOneSecond = 1000;
constexpr std::uint32_t kFiveSeconds = 5000;
// Where a bad entry or a refused timer leaves the interval.
constexpr std::uint32_t kFallbackInterval = kFiveSeconds;

// What a tick reads: the controls' texts at the moment it asks.
class FormSettings : public SendSettings {
 public:
  explicit FormSettings(const FormView& view) : view_(view) {}
  std::string PortText() const override { return view_.Text(form::Id::PortBox); }
  std::string BaudText() const override { return view_.Text(form::Id::BaudBox); }
  std::string FrameText() const override { return view_.Text(form::Id::FrameBox); }
  int FormatIndex() const override { return view_.SelectedItem(form::Id::FormatGroup); }
  std::string FileName() const override { return view_.FileName(); }

 private:
  const FormView& view_;
};

}  // namespace

AboutText About() {
  return {"About " BRANNOC_NAME, BRANNOC_NAME, BRANNOC_VERSION, BRANNOC_DESCRIPTION "."};
}

FormBehaviour::FormBehaviour(FormView& view, serial::SerialApi& api)
    : view_(view), worker_(std::make_unique<PortWorker>(api, [&view](const TickOutcome& outcome) {
        view.PostOutcome(outcome);
      })) {}

FormBehaviour::~FormBehaviour() {
  worker_.reset();
}

void FormBehaviour::Run(form::Handler handler) {
  switch (handler) {
    case form::Handler::None:
      return;
    case form::Handler::DontSend:
      return DontSendClick();
    case form::Handler::OneSecond:
      return OneSecondClick();
    case form::Handler::FiveSeconds:
      return FiveSecondsClick();
    case form::Handler::TypedInterval:
      return TypedIntervalClick();
    case form::Handler::IntervalChange:
      return IntervalEditChange();
    case form::Handler::Browse:
      return BrowseClick();
  }
}

void FormBehaviour::DontSendClick() {
  sender_.sending = false;
}

void FormBehaviour::OneSecondClick() {
  view_.SetInterval(kOneSecond);
  sender_.sending = true;
}

void FormBehaviour::FiveSecondsClick() {
  view_.SetInterval(kFiveSeconds);
  sender_.sending = true;
}

void FormBehaviour::TypedIntervalClick() {
  try {
    SetTypedInterval();
    sender_.sending = true;
  } catch (...) {
    view_.SetInterval(kFallbackInterval);
  }
}

void FormBehaviour::IntervalEditChange() {
  try {
    SetTypedInterval();
  } catch (...) {
    view_.SetInterval(kFallbackInterval);
  }
}

void FormBehaviour::SetTypedInterval() {
  view_.SetInterval(IntervalFromText(view_.Text(form::Id::IntervalEdit), view_.DecimalSeparator()));
}

void FormBehaviour::BrowseClick() {
  if (view_.ChooseFile()) view_.SetText(form::Id::FileEdit, view_.FileName());
}

void FormBehaviour::SendTimerTick() {
  // Ticks that fall due while an error box is open are skipped, so a failing setting shows one
  // box at a time rather than piling up a new one every interval.
  if (view_.ShowingException()) return;
  std::variant<PreparedTick, TickOutcome> prepared;
  try {
    prepared = PrepareTick(FormSettings(view_), sender_);
  } catch (const EConvertError& error) {
    ShowOutcome(ConversionFailure(error));
    throw;  // and to the exception display, as ever
  }
  if (const auto* ended = std::get_if<TickOutcome>(&prepared)) {
    if (ended->result != TickResult::NotSending) ShowOutcome(*ended);
    return;
  }
  auto& tick = std::get<PreparedTick>(prepared);
  const LineSettings line = tick.line;
  // A tick that falls due while the last message is still going out is skipped, never queued.
  if (!worker_->TrySubmit(std::move(tick))) ShowOutcome(SkippedTick(line));
}

bool FormBehaviour::PortBusy() const {
  return worker_->Busy();
}

void FormBehaviour::ShowOutcome(const TickOutcome& outcome) {
  status_.Show(outcome);
  view_.StatusChanged();
}

}  // namespace brannoc
