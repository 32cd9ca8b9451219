#include "platform/serial/serial_fake.h"

#include <algorithm>

namespace brannoc::serial {

std::vector<FakeSerialApi::Op> FakeSerialApi::Ops() const {
  std::vector<Op> ops;
  for (const Call& call : calls) ops.push_back(call.op);
  return ops;
}

const FakeSerialApi::Call* FakeSerialApi::Find(Op op) const {
  for (const Call& call : calls)
    if (call.op == op) return &call;
  return nullptr;
}

FakeSerialApi::Call& FakeSerialApi::Record(Op op, HANDLE file) {
  Call& call = calls.emplace_back();
  call.op = op;
  call.handle = file;
  return call;
}

BOOL FakeSerialApi::Result(Op op) {
  const auto found = failing.find(op);
  if (found == failing.end()) return 1;
  lastError_ = found->second;
  return 0;
}

HANDLE FakeSerialApi::CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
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
  return Result(Op::CreateFileA) ? handle : INVALID_HANDLE_VALUE;
}

BOOL FakeSerialApi::GetCommState(HANDLE file, DCB* dcb) {
  Record(Op::GetCommState, file);
  if (!Result(Op::GetCommState)) return 0;
  *dcb = reportedState;
  return 1;
}

BOOL FakeSerialApi::SetCommState(HANDLE file, DCB* dcb) {
  Record(Op::SetCommState, file).dcb = *dcb;
  return Result(Op::SetCommState);
}

BOOL FakeSerialApi::SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) {
  Record(Op::SetCommTimeouts, file).timeouts = *timeouts;
  timeouts_ = *timeouts;
  return Result(Op::SetCommTimeouts);
}

BOOL FakeSerialApi::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  Call& call = Record(Op::SetupComm, file);
  call.inQueue = inQueue;
  call.outQueue = outQueue;
  return Result(Op::SetupComm);
}

BOOL FakeSerialApi::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite,
                              DWORD* bytesWritten, void* overlapped) {
  Call& call = Record(Op::WriteFile, file);
  call.bytes.assign(static_cast<const char*>(buffer), bytesToWrite);
  call.bytesWrittenGiven = bytesWritten != nullptr;
  call.overlapped = overlapped != nullptr;
  if (!Result(Op::WriteFile)) {
    if (bytesWritten) *bytesWritten = writeTakes.value_or(0);
    return 0;
  }
  if (bytesWritten) *bytesWritten = std::min(bytesToWrite, writeTakes.value_or(bytesToWrite));
  return 1;
}

BOOL FakeSerialApi::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                             void* overlapped) {
  Call& call = Record(Op::ReadFile, file);
  call.bytesToRead = bytesToRead;
  call.timeouts = timeouts_;
  call.overlapped = overlapped != nullptr;
  if (bytesRead) *bytesRead = 0;
  if (!Result(Op::ReadFile)) return 0;
  if (input.empty()) return 1;
  std::string& chunk = input.front();
  const DWORD taken = std::min<DWORD>(bytesToRead, static_cast<DWORD>(chunk.size()));
  std::copy_n(chunk.data(), taken, static_cast<char*>(buffer));
  call.bytes = chunk.substr(0, taken);
  chunk.erase(0, taken);
  if (chunk.empty()) input.pop_front();
  if (bytesRead) *bytesRead = taken;
  return 1;
}

BOOL FakeSerialApi::FlushFileBuffers(HANDLE file) {
  Record(Op::FlushFileBuffers, file);
  return Result(Op::FlushFileBuffers);
}

BOOL FakeSerialApi::PurgeComm(HANDLE file, DWORD flags) {
  Record(Op::PurgeComm, file).purgeFlags = flags;
  return Result(Op::PurgeComm);
}

BOOL FakeSerialApi::EscapeCommFunction(HANDLE file, DWORD function) {
  Record(Op::EscapeCommFunction, file).function = function;
  return Result(Op::EscapeCommFunction);
}

BOOL FakeSerialApi::CloseHandle(HANDLE object) {
  Record(Op::CloseHandle, object);
  return Result(Op::CloseHandle);
}

}  // namespace brannoc::serial
