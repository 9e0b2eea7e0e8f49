/*
 * Turns an error code and the engine object's last-error state into an exception. The text is
 * fetched first, then the context is copied into the exception's own fields, so a later engine
 * error can't change it.
 */
#include "engine/engineerror.h"

#include "engine/dataengine.h"
#include "engine/engineinstance.h"

namespace qorvel {

EQORVELEngineError::EQORVELEngineError(uint16_t Code) : EQORVELEngineError(Code, *DataEngine()) {}

EQORVELEngineError::EQORVELEngineError(uint16_t Code, const TDataEngine& Engine)
    : EDatabaseError(std::string()), ErrorCode(Code) {
  const std::string Text = Engine.GetErrorString(Code);
  ErrorRemoteName = Engine.FLastErrorRemoteName;
  ErrorUserName = Engine.FLastErrorUserName;
  ErrorDatabaseName = Engine.FLastErrorDatabaseName;
  ErrorTableName = Engine.FLastErrorTableName;
  ErrorFieldName = Engine.FLastErrorFieldName;
  ErrorIndexName = Engine.FLastErrorIndexName;
  ErrorMessage = Engine.FLastErrorMessage;
  ErrorProcedureName = Engine.FLastErrorProcedureName;
  ErrorEventName = Engine.FLastErrorEventName;
  ErrorLine = Engine.FLastErrorLine;
  ErrorColumn = Engine.FLastErrorColumn;
  OSErrorCode = Engine.FLastOSErrorNumber;
  OSErrno = Engine.FLastOSErrno;
  SocketErrorCode = Engine.FLastSocketErrorNumber;
  // Built in one piece: a refused write makes one of these per refusal.
  std::string Message;
  // The fixed part takes at most 28 bytes: 22 of prefix, up to five digits and a space.
  Message.reserve(32 + Text.size());
  // Code 9729 gives "QORVEL Engine Error # 9729 " and then the text.
  Message += "QORVEL Engine Error # ";
  Message += std::to_string(static_cast<unsigned>(Code));
  Message += ' ';
  Message += Text;
  SetMessage(std::move(Message));
}

}  // namespace qorvel
