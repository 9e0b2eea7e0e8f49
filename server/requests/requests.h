// The handler families of the main port and what their replies share. A
// handler reads its items from the thread's wire and writes the whole reply;
// an exception it raises becomes the error reply of the dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorvel {

class TServerThread;
class TServerSession;
class TWireMessage;
class TDataCursor;
class TDataDirectory;

struct TRequest {
  TServerThread& Thread;
  TServerSession& Session;

  TWireMessage& Wire() const;
  int64_t PeerVersion() const;
  // The object a handle item names (11308 when the session has none).
  TDataDirectory& DataDirectory() const;
  TDataCursor& Cursor() const;
  // Result code 0 and the reply begun; EndReply finishes it.
  void BeginReply() const;
  void EndReply() const;
  void EmptyReply() const;
  // A count item followed by that many texts; a count beyond what the
  // request holds is refused before anything is reserved.
  std::vector<std::string> UnpackTextList() const;
  void PackTextList(const std::vector<std::string>& Texts) const;
};

// Each family: false when the code is none of its own.
bool ServeSessionRequest(const TRequest& Request, uint16_t RequestCode);
bool ServeCursorRequest(const TRequest& Request, uint16_t RequestCode);
bool ServeRecordRequest(const TRequest& Request, uint16_t RequestCode);
bool ServeRecordBlockRequest(const TRequest& Request, uint16_t RequestCode);
bool ServeBlobFilterRequest(const TRequest& Request, uint16_t RequestCode);
bool ServeMaintenanceRequest(const TRequest& Request, uint16_t RequestCode);
bool ServeStatementRequest(const TRequest& Request, uint16_t RequestCode);
bool ServeProcedureRequest(const TRequest& Request, uint16_t RequestCode);

// The table's structure, sent once per table and session (and with every
// result table of a statement's own).
void PackTableInfo(const TRequest& Request, TDataCursor& Cursor);

// The cursor's refreshed state that most cursor replies end with.
void PackCursorInfo(TWireMessage& Wire, TDataCursor& Cursor);
// Reads the client's position (bookmark, BOF, EOF) and brings the cursor
// back to it when the server has moved ahead of the client.
void UnpackPosition(TWireMessage& Wire, TDataCursor& Cursor);

}  // namespace qorvel
