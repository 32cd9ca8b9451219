// A serial backend for tests: records every call with its arguments and can be told to fail any
// call. It opens nothing.
#pragma once

#include <deque>
#include <functional>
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
  // What GetCommState reports; a SetCommState that succeeds sets it, as a driver that takes every
  // setting does.
  DCB reportedState{};
  // When set, SetCommState keeps the frame (ByteSize, Parity, StopBits) reportedState had, as a
  // driver that quietly keeps what it cannot do.
  bool keepsFrame = false;
  // What CarriesFrames answers: false stands for a pseudo-terminal.
  bool carriesFrames = true;
  // Calls that fail (CreateFileA gives INVALID_HANDLE_VALUE), each with its failure.
  std::map<Op, SerialFailure> failing;
  // What every successful CreateFileA notes, as a backend tells of its lock folder.
  std::string openNote;
  // When set, WriteFile takes only this many bytes and succeeds, as a write whose time-out passed.
  std::optional<DWORD> writeTakes;
  // What the far end sends: each ReadFile takes the front chunk (at most the bytes asked for,
  // the rest left for the next read); with none left a read times out with no bytes.
  std::deque<std::string> input;
  std::vector<Call> calls;

  std::vector<Op> Ops() const;
  const Call* Find(Op op) const;

  OpenResult CreateFileA(const char* fileName, DWORD desiredAccess, DWORD shareMode,
                         void* securityAttributes, DWORD creationDisposition,
                         DWORD flagsAndAttributes, HANDLE templateFile) override;
  SerialResult GetCommState(HANDLE file, DCB* dcb) override;
  SerialResult SetCommState(HANDLE file, DCB* dcb) override;
  SerialResult SetCommTimeouts(HANDLE file, COMMTIMEOUTS* timeouts) override;
  SerialResult SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) override;
  SerialResult WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                         void* overlapped) override;
  SerialResult ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead,
                        void* overlapped) override;
  SerialResult FlushFileBuffers(HANDLE file) override;
  SerialResult PurgeComm(HANDLE file, DWORD flags) override;
  SerialResult EscapeCommFunction(HANDLE file, DWORD function) override;
  SerialResult CloseHandle(HANDLE object) override;
  bool CarriesFrames(HANDLE) const override { return carriesFrames; }
  // The bytes of `input`, unless `waiting` answers (a fake whose far end sends in time); not
  // recorded, as it changes nothing.
  std::optional<DWORD> BytesWaiting(HANDLE) const override;
  std::function<std::optional<DWORD>()> waiting;

 private:
  Call& Record(Op op, HANDLE file);
  SerialResult Result(Op op) const;

  COMMTIMEOUTS timeouts_{};  // the last SetCommTimeouts, recorded with each read
};

}  // namespace brannoc::serial
