/*
 * Puts a ControlFailure into words: a head naming the path, then the reason and, for most
 * refusals, what to do about it.
 */
#include "cli/control/control_server.h"

#include "platform/errno_text.h"

namespace brannoc::cli {

std::string DescribeControlFailure(const ControlFailure& failure) {
  const std::string head = "cannot make the control socket " + failure.path + ": ";
  switch (failure.refusal) {
    case ControlRefusal::PathTooLong:
      // A 120-byte path with mostPathBytes at 107 gives both numbers, so the reader sees how much
      // to cut.
      return head + "the path is " + std::to_string(failure.path.size()) +
             " bytes long, and a socket's path may have at most " +
             std::to_string(failure.mostPathBytes) + "; choose a shorter one";
    case ControlRefusal::NotASocket:
      return head +
             "something that is not a socket is there, and it is left alone; remove it "
             "or choose another path";
    case ControlRefusal::InUse:
      return head + "another run answers on it; stop that run or choose another path";
    case ControlRefusal::SystemError:
      // The only case that reads `call` and `systemError`; the others leave them unused.
      return head + failure.call + ": " + ErrnoText(failure.systemError);
    case ControlRefusal::Unavailable:
      return head +
             "this build has no control socket (the Windows build has none); run on "
             "Linux to drive a run through one";
  }
  return head + "for a reason this program does not know";
}

}  // namespace brannoc::cli
