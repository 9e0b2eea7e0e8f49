// The engine error exception.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>

#include "host/sysutils.h"

namespace qorvel {

class TDataEngine;

class QORVEL_API EQORVELEngineError : public EDatabaseError {
public:
  // Takes the code's text and the last-error context of the process's engine
  // object; the caller holds its error section (RaiseError does).
  explicit EQORVELEngineError(uint16_t Code);
  // The same from a given engine object.
  EQORVELEngineError(uint16_t Code, const TDataEngine& Engine);

  uint16_t ErrorCode = 0;
  std::string ErrorRemoteName;
  std::string ErrorUserName;
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string ErrorFieldName;
  std::string ErrorIndexName;
  std::string ErrorMessage;
  std::string ErrorProcedureName;
  std::string ErrorEventName;
  int32_t ErrorLine = 0;
  int32_t ErrorColumn = 0;
  // The engine code of the operating-system failure behind the error and the
  // errno value it came from (0 when none), and the socket error number.
  int32_t OSErrorCode = 0;
  int32_t OSErrno = 0;
  int32_t SocketErrorCode = 0;
};

}  // namespace qorvel
