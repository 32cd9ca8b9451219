// A serial backend for tests: records every call with its arguments and can be told to fail any
// call. It opens nothing.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/serial/serial_api.h"

namespace brannoc::serial {

class FakeSerialApi : public SerialApi {
 public:
  enum class Op {
    CreateFileA,
    GetCommState,
    SetCommState,
    SetCommTimeouts,
    SetupComm,
    WriteFile,
    ReadFile,
    FlushFileBuffers,
    PurgeComm,
    EscapeCommFunction,
    CloseHandle
  };

  struct Call {
    Op op;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // CreateFileA
    std::string fileName;
    DWORD desiredAccess = 0, shareMode = 0, creationDisposition = 0, flagsAndAttributes = 0;
    bool securityAttributes = false;
    HANDLE templateFile = 0;
    // SetCommState
    DCB dcb{};
    // SetCommTimeouts
    COMMTIMEOUTS timeouts{};
    // SetupComm
    DWORD inQueue = 0, outQueue = 0;
    // WriteFile
    std::string bytes;
    bool bytesWrittenGiven = false, overlapped = false;
    // ReadFile: how many bytes were asked for, and the time-outs in force then
    DWORD bytesToRead = 0;
    // PurgeComm
    DWORD purgeFlags = 0;
    // EscapeCommFunction
    DWORD function = 0;
  };

  // The handle CreateFileA gives when it succeeds.
  HANDLE handle = 42;
  // What GetCommState reports.
  DCB reportedState{};
  // Calls that fail (CreateFileA gives INVALID_HANDLE_VALUE, the others zero), each with the
  // error GetLastError then reports.
  std::map<Op, SystemError> failing;
  // When set, WriteFile takes only this many bytes and succeeds, as a write whose time-out passed.
  std::optional<DWORD> writeTakes;
  // What the far end sends: each ReadFile takes the front chunk (at most the bytes asked for,
  // the rest left for the next read); with none left a read times out with no bytes.
  std::deque<std::string> input;
  std::vector<Call> calls;

  std::vector<Op> Ops() const;
  const Call* Find(Op op) const;

  HANDLE CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                     void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                     HANDLE templateFile) override;
  BOOL GetCommState(HANDLE file, DCB* dcb) override;
  BOOL SetCommState(HANDLE file, DCB* dcb) override;
  BOOL SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override;
  BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override;
  BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                 void* overlapped) override;
  BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                void* overlapped) override;
  BOOL FlushFileBuffers(HANDLE file) override;
  BOOL PurgeComm(HANDLE file, DWORD flags) override;
  BOOL EscapeCommFunction(HANDLE file, DWORD function) override;
  BOOL CloseHandle(HANDLE object) override;
  SystemError GetLastError() const override { return lastError_; }

 private:
  Call& Record(Op op, HANDLE file);
  BOOL Result(Op op);

  SystemError lastError_;
  COMMTIMEOUTS timeouts_{};  // the last SetCommTimeouts, recorded with each read
};

}  // namespace brannoc::serial
