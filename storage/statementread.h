// A statement's read hold: under strict change detection every cursor step
// takes its table's read lock and reads the data header to see whether
// another process committed. While a hold lives, the first step of each
// table takes the lock and looks for changes as ever, and the lock then
// stays held (the cache known current) until the outermost hold ends: the
// steps after it find the lock held and read no header, and nothing the
// statement reads of a table can mix two commits. A writer in another
// process waits for it as for any read lock (its bounded retries).
// Outside strict change detection, or on a remote session, a hold does
// nothing.
#pragma once

namespace qorvel {

class TDataSession;

class TStatementReadHold {
public:
  explicit TStatementReadHold(TDataSession* Session);
  // Gives back what the hold kept, silently (the end of a failed statement).
  ~TStatementReadHold();
  TStatementReadHold(const TStatementReadHold&) = delete;
  TStatementReadHold& operator=(const TStatementReadHold&) = delete;

  // Ends the hold: the outermost gives back every kept lock, each even when
  // another's release failed, and raises the first failure.
  void Release();

private:
  void Finish(bool Report);

  TDataSession* FSession = nullptr;
};

}  // namespace qorvel
