// Item groups of the administration requests and replies that more than one
// call, or both ends of a connection, read and write: name lists, the
// schedule of a server event, the server settings and one session's
// information. Readers check every count against the message (15002) and
// fill their out parameters only once the whole group has been read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/wire/server.h"
#include "host/datetime.h"

namespace qorvel {

class TWireMessage;

// A 4-byte count, then that many text items. Unpack appends.
void PackNameList(TWireMessage& Wire, const std::vector<std::string>& List);
void UnpackNameList(TWireMessage& Wire, std::vector<std::string>& List);

// The schedule items, in order: run type (1), start date, end date, start
// time, end time (8 each), interval (2), the day flags (one item of 7),
// day of month (1), day of week (1), the month flags (one item of 12).
struct TEventScheduleItems {
  uint8_t RunType = 0;
  TDateTime StartDate = 0, EndDate = 0, StartTime = 0, EndTime = 0;
  uint16_t Interval = 0;
  TEventDays Days{};
  uint8_t DayOfMonth = 0;
  uint8_t DayOfWeek = 0;
  TEventMonths Months{};
};
void PackEventSchedule(TWireMessage& Wire, const TEventScheduleItems& Items);
TEventScheduleItems UnpackEventSchedule(TWireMessage& Wire);

// The server settings of requests 1050 and 1060: deny logins (1), maximum
// connections, connect timeout, dead-session interval, dead-session expiry,
// maximum dead sessions (2 each), the temporary directory, then the
// authorized and the blocked addresses as name lists.
struct TServerConfigItems {
  bool DenyLogins = false;
  uint16_t MaxConnections = 0, ConnectTimeout = 0, DeadSessionInterval = 0, DeadSessionExpires = 0,
           MaxDeadSessions = 0;
  std::string TempDirectory;
  std::vector<std::string> AuthorizedAddresses, BlockedAddresses;
};
void PackServerConfig(TWireMessage& Wire, const TServerConfigItems& Items);
TServerConfigItems UnpackServerConfig(TWireMessage& Wire);

// The reply of 1210: the found flag (1) and, when it is set, handle (4),
// created (8), last connected (8), user name, user address, encrypted flag
// (1), last address.
struct TSessionInfoItems {
  bool Found = false;
  int32_t SessionID = 0;
  TDateTime CreatedOn = 0, LastConnectedOn = 0;
  std::string UserName, UserAddress;
  bool IsEncryptedSession = false;
  std::string LastAddress;
};
void PackSessionInfo(TWireMessage& Wire, const TSessionInfoItems& Items);
TSessionInfoItems UnpackSessionInfo(TWireMessage& Wire);

}  // namespace qorvel
