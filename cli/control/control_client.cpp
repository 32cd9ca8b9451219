/*
 * Holds the parts of asking that need no socket: ReadAnswer checks that a received line has the
 * shape of an answer, and DescribeAskFailure puts an AskFailure from any step into words.
 */
#include "cli/control/control_client.h"

#include <cerrno>

#include "platform/errno_text.h"

namespace brannoc::cli {

std::variant<nlohmann::ordered_json, AskFailure> ReadAnswer(const std::string& path,
                                                            std::string_view line) {
  const auto notAnAnswer = [&](std::string detail) {
    return AskFailure{.path = path,
                      .step = AskStep::NotAnAnswer,
                      .systemError = 0,
                      .detail = std::move(detail),
                      .patience = {}};
  };
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  nlohmann::ordered_json answer = nlohmann::ordered_json::parse(line, nullptr, false);
  if (answer.is_discarded()) return notAnAnswer("it is not JSON");
  if (!answer.is_object()) return notAnAnswer("it is not a JSON object");
  // Only the type of "ok" matters: {"ok":false} is returned as an answer, for the caller to read
  // as the run's refusal, while {"ok":"yes"} is a failure.
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) return notAnAnswer("it has no \"ok\" true or false");
  return answer;
}

std::string DescribeAskFailure(const AskFailure& failure) {
  const std::string reason = ErrnoText(failure.systemError);
  switch (failure.step) {
    case AskStep::Connect:
      // ENOENT means nothing is at the path, ECONNREFUSED that nobody listens there; both suggest
      // an ended run or a wrong path, hence the hint.
      return "cannot reach the control socket " + failure.path + ": " + reason +
             (failure.systemError == ENOENT || failure.systemError == ECONNREFUSED
                  ? "; is the run going, and is this the control path it printed when ready?"
                  : "");
    case AskStep::Send:
      return "cannot send the request to " + failure.path + ": " + reason;
    case AskStep::Receive:
      return "cannot read the answer from " + failure.path + ": " + reason;
    case AskStep::TimedOut:
      return "the run at " + failure.path + " did not answer within " +
             std::to_string(failure.patience.count()) + " ms";
    case AskStep::Closed:
      return "the run at " + failure.path +
             " closed the connection before answering; it may have ended";
    case AskStep::NotAnAnswer:
      return "what came back from " + failure.path + " is no answer: " + failure.detail;
    case AskStep::Unavailable:
      return "this build has no control socket (the Windows build has none); ask from Linux";
  }
  // Reached only by a value outside the enum, as every AskStep returns above.
  return "cannot ask the run at " + failure.path;
}

}  // namespace brannoc::cli
