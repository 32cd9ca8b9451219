/*
 * Stands in for a serial port by logging calls and answering from the public fields a test sets.
 * The recorded calls go through Record before Result, so a call told to fail is in the log too.
 * State links some calls: settings taken by SetCommState come back from GetCommState, and the last
 * time-outs are copied into each recorded read. Handles are logged but not checked, so calls made
 * after CloseHandle are answered as before.
 */
#include "platform/serial/serial_fake.h"

#include <algorithm>

namespace brannoc::serial {

std::vector<FakeSerialApi::Op> FakeSerialApi::Ops() const {
  std::vector<Op> ops;
  for (const Call& call : calls) ops.push_back(call.op);
  return ops;
}

// Gives the earliest match. The pointer leads into `calls`, so a later recorded call may
// reallocate the vector and leave it dangling.
const FakeSerialApi::Call* FakeSerialApi::Find(Op op) const {
  for (const Call& call : calls)
    if (call.op == op) return &call;
  return nullptr;
}

// The reference holds only until the next Record, so callers fill in their arguments before
// anything else is logged.
FakeSerialApi::Call& FakeSerialApi::Record(Op op, HANDLE file) {
  Call& call = calls.emplace_back();
  call.op = op;
  call.handle = file;
  return call;
}

// The entry in `failing` is not used up: the call keeps failing until the test removes it.
SerialResult FakeSerialApi::Result(Op op) const {
  const auto found = failing.find(op);
  if (found == failing.end()) return {};
  return found->second;
}

OpenResult FakeSerialApi::CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                                      void* securityAttributes, DWORD creationDisposition,
                                      DWORD flagsAndAttributes, HANDLE templateFile) {
  Call& call = Record(Op::CreateFileA, INVALID_HANDLE_VALUE);
  call.fileName = fileName ? fileName : "";
  call.desiredAccess = desiredAccess;
  call.shareMode = shareMode;
  call.securityAttributes = securityAttributes != nullptr;
  call.creationDisposition = creationDisposition;
  call.flagsAndAttributes = flagsAndAttributes;
  call.templateFile = templateFile;
  OpenResult open;
  open.result = Result(Op::CreateFileA);
  if (!open.result) return open;
  open.handle = handle;
  open.note = openNote;
  return open;
}

SerialResult FakeSerialApi::GetCommState(HANDLE file, DCB* dcb) {
  Record(Op::GetCommState, file);
  SerialResult result = Result(Op::GetCommState);
  if (result) *dcb = reportedState;
  return result;
}

SerialResult FakeSerialApi::SetCommState(HANDLE file, DCB* dcb) {
  Record(Op::SetCommState, file).dcb = *dcb;
  SerialResult result = Result(Op::SetCommState);
  if (!result) return result;
  // Copied before the overwrite because the old frame is needed below: with keepsFrame, asking 7
  // data bits of a port at 8 changes the rate but still reports 8.
  const DCB before = reportedState;
  reportedState = *dcb;
  if (keepsFrame) {
    reportedState.ByteSize = before.ByteSize;
    reportedState.Parity = before.Parity;
    reportedState.StopBits = before.StopBits;
  }
  return result;
}

SerialResult FakeSerialApi::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  Record(Op::SetCommTimeouts, file).timeouts = *timeouts;
  timeouts_ = *timeouts;
  return Result(Op::SetCommTimeouts);
}

SerialResult FakeSerialApi::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  Call& call = Record(Op::SetupComm, file);
  call.inQueue = inQueue;
  call.outQueue = outQueue;
  return Result(Op::SetupComm);
}

SerialResult FakeSerialApi::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite,
                                      DWORD* bytesWritten, void* overlapped) {
  Call& call = Record(Op::WriteFile, file);
  call.bytes.assign(static_cast<const char*>(buffer), bytesToWrite);
  call.bytesWrittenGiven = bytesWritten != nullptr;
  call.overlapped = overlapped != nullptr;
  SerialResult result = Result(Op::WriteFile);
  if (!result) {
    if (bytesWritten) *bytesWritten = writeTakes.value_or(0);
    return result;
  }
  // With 10 bytes offered, writeTakes 4 reports 4 and writeTakes 20 reports 10; the log holds all
  // 10 either way.
  if (bytesWritten) *bytesWritten = std::min(bytesToWrite, writeTakes.value_or(bytesToWrite));
  return result;
}

SerialResult FakeSerialApi::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                                     void* overlapped) {
  Call& call = Record(Op::ReadFile, file);
  call.bytesToRead = bytesToRead;
  call.timeouts = timeouts_;
  call.overlapped = overlapped != nullptr;
  if (bytesRead) *bytesRead = 0;
  SerialResult result = Result(Op::ReadFile);
  if (!result || input.empty()) return result;
  std::string& chunk = input.front();
  // Asking 4 bytes of "abcdef" gives "abcd" and leaves "ef". The next read gives "ef" alone, as
  // one read never joins two chunks.
  const DWORD taken = std::min<DWORD>(bytesToRead, static_cast<DWORD>(chunk.size()));
  std::copy_n(chunk.data(), taken, static_cast<char*>(buffer));
  call.bytes = chunk.substr(0, taken);
  chunk.erase(0, taken);
  // `chunk` refers to the front element, so it must not be used after this pop.
  if (chunk.empty()) input.pop_front();
  if (bytesRead) *bytesRead = taken;
  return result;
}

SerialResult FakeSerialApi::FlushFileBuffers(HANDLE file) {
  Record(Op::FlushFileBuffers, file);
  return Result(Op::FlushFileBuffers);
}

SerialResult FakeSerialApi::PurgeComm(HANDLE file, DWORD flags) {
  Record(Op::PurgeComm, file).purgeFlags = flags;
  return Result(Op::PurgeComm);
}

SerialResult FakeSerialApi::EscapeCommFunction(HANDLE file, DWORD function) {
  Record(Op::EscapeCommFunction, file).function = function;
  return Result(Op::EscapeCommFunction);
}

std::optional<DWORD> FakeSerialApi::BytesWaiting(HANDLE) const {
  // When set, `waiting` decides alone, even if it answers nullopt.
  if (waiting) return waiting();
  DWORD bytes = 0;
  for (const std::string& chunk : input) bytes += static_cast<DWORD>(chunk.size());
  return bytes;
}

SerialResult FakeSerialApi::CloseHandle(HANDLE object) {
  Record(Op::CloseHandle, object);
  return Result(Op::CloseHandle);
}

}  // namespace brannoc::serial
