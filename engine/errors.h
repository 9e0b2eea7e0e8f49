// Engine error codes, their message texts and constant names, the context an
// error carries, and the table format numbers.
#pragma once

#include <cstdint>
#include <string>

// The operating-system codes (QORVEL_OSENOENT ... QORVEL_OSUNKNOWN) live with
// the errno translation.
#include "foundation/oserror.h"

namespace qorvel {

inline constexpr uint16_t QORVEL_NONE = 0;
inline constexpr uint16_t QORVEL_BOF = 8705;
inline constexpr uint16_t QORVEL_EOF = 8706;
inline constexpr uint16_t QORVEL_KEYORRECDELETED = 8708;
inline constexpr uint16_t QORVEL_NOCURRREC = 8709;
inline constexpr uint16_t QORVEL_RECNOTFOUND = 8710;
inline constexpr uint16_t QORVEL_ENDOFBLOB = 8711;
inline constexpr uint16_t QORVEL_HEADERCORRUPT = 8961;
inline constexpr uint16_t QORVEL_FILECORRUPT = 8962;
inline constexpr uint16_t QORVEL_MEMOCORRUPT = 8963;
inline constexpr uint16_t QORVEL_INDEXCORRUPT = 8965;
inline constexpr uint16_t QORVEL_READERR = 9217;
inline constexpr uint16_t QORVEL_WRITEERR = 9218;
inline constexpr uint16_t QORVEL_RECTOOBIG = 9477;
inline constexpr uint16_t QORVEL_TABLEFULL = 9479;
inline constexpr uint16_t QORVEL_DATABASEFULL = 9480;
inline constexpr uint16_t QORVEL_INTERNALLIMIT = 9482;
inline constexpr uint16_t QORVEL_INDEXLIMIT = 9487;
inline constexpr uint16_t QORVEL_FLDLIMIT = 9492;
inline constexpr uint16_t QORVEL_OPENBLOBLIMIT = 9494;
inline constexpr uint16_t QORVEL_BLOBLIMIT = 9498;
inline constexpr uint16_t QORVEL_KEYVIOL = 9729;
inline constexpr uint16_t QORVEL_MINVALERR = 9730;
inline constexpr uint16_t QORVEL_MAXVALERR = 9731;
inline constexpr uint16_t QORVEL_REQDERR = 9732;
inline constexpr uint16_t QORVEL_OUTOFRANGE = 9985;
inline constexpr uint16_t QORVEL_PRIMARYKEYREDEFINE = 9993;
inline constexpr uint16_t QORVEL_INVALIDBLOBOFFSET = 9998;
inline constexpr uint16_t QORVEL_INVALIDFLDTYPE = 10000;
inline constexpr uint16_t QORVEL_INVALIDVCHKSTRUCT = 10006;
inline constexpr uint16_t QORVEL_INDEXNAMEREQUIRED = 10010;
inline constexpr uint16_t QORVEL_INVALIDPASSWORD = 10015;
inline constexpr uint16_t QORVEL_INVALIDINDEXNAME = 10022;
inline constexpr uint16_t QORVEL_INVALIDIDXDESC = 10023;
inline constexpr uint16_t QORVEL_INVALIDKEY = 10026;
inline constexpr uint16_t QORVEL_INDEXEXISTS = 10027;
inline constexpr uint16_t QORVEL_INVALIDBLOBLEN = 10029;
inline constexpr uint16_t QORVEL_INVALIDBLOBHANDLE = 10030;
inline constexpr uint16_t QORVEL_TABLEOPEN = 10031;
inline constexpr uint16_t QORVEL_INVALIDFIELDNAME = 10038;
inline constexpr uint16_t QORVEL_NOSUCHFILTER = 10050;
inline constexpr uint16_t QORVEL_INVALIDFILTER = 10051;
inline constexpr uint16_t QORVEL_LOCKREADLOCK = 10221;
inline constexpr uint16_t QORVEL_LOCKREADUNLOCK = 10222;
inline constexpr uint16_t QORVEL_LOCKWRITELOCK = 10223;
inline constexpr uint16_t QORVEL_LOCKWRITEUNLOCK = 10224;
inline constexpr uint16_t QORVEL_READLOCK = 10225;
inline constexpr uint16_t QORVEL_READUNLOCK = 10226;
inline constexpr uint16_t QORVEL_WRITELOCK = 10227;
inline constexpr uint16_t QORVEL_WRITEUNLOCK = 10228;
inline constexpr uint16_t QORVEL_TRANSLOCK = 10229;
inline constexpr uint16_t QORVEL_TRANSUNLOCK = 10230;
inline constexpr uint16_t QORVEL_LOCKED = 10241;
inline constexpr uint16_t QORVEL_UNLOCKFAILED = 10242;
inline constexpr uint16_t QORVEL_NEEDEXCLACCESS = 10253;
inline constexpr uint16_t QORVEL_RECLOCKFAILED = 10258;
inline constexpr uint16_t QORVEL_NOTSUFFTABLERIGHTS = 10498;
inline constexpr uint16_t QORVEL_NOTABLOB = 10753;
inline constexpr uint16_t QORVEL_REMOTECOMMLOST = 11276;
inline constexpr uint16_t QORVEL_REMOTEENCRYPTREQ = 11277;
inline constexpr uint16_t QORVEL_REMOTEUNKNOWN = 11279;
inline constexpr uint16_t QORVEL_REMOTECONNECT = 11280;
inline constexpr uint16_t QORVEL_REMOTENOLOGIN = 11281;
inline constexpr uint16_t QORVEL_REMOTEMAXCONNECT = 11282;
inline constexpr uint16_t QORVEL_REMOTEADDRESSBLOCK = 11283;
inline constexpr uint16_t QORVEL_REMOTECALLBACK = 11284;
inline constexpr uint16_t QORVEL_REMOTECALLBACKERR = 11285;
inline constexpr uint16_t QORVEL_REMOTEVERSION = 11286;
inline constexpr uint16_t QORVEL_REMOTEINVLOGIN = 11287;
inline constexpr uint16_t QORVEL_REMOTENOTAUTH = 11288;
inline constexpr uint16_t QORVEL_REMOTENOTADMIN = 11289;
inline constexpr uint16_t QORVEL_REMOTEINVUSER = 11290;
inline constexpr uint16_t QORVEL_REMOTENOUSER = 11291;
inline constexpr uint16_t QORVEL_REMOTEDUPUSER = 11292;
inline constexpr uint16_t QORVEL_REMOTEINVDB = 11293;
inline constexpr uint16_t QORVEL_REMOTENODB = 11294;
inline constexpr uint16_t QORVEL_REMOTEDUPDB = 11295;
inline constexpr uint16_t QORVEL_REMOTEINVDBUSER = 11296;
inline constexpr uint16_t QORVEL_REMOTENODBUSER = 11297;
inline constexpr uint16_t QORVEL_REMOTEDUPDBUSER = 11298;
inline constexpr uint16_t QORVEL_REMOTEINVREQUEST = 11308;
inline constexpr uint16_t QORVEL_IMPORTERROR = 11309;
inline constexpr uint16_t QORVEL_EXPORTERROR = 11310;
inline constexpr uint16_t QORVEL_LOADSTREAMERROR = 11312;
inline constexpr uint16_t QORVEL_SAVESTREAMERROR = 11313;
inline constexpr uint16_t QORVEL_TRIGGERERROR = 11314;
inline constexpr uint16_t QORVEL_SQLPARSE = 11949;
inline constexpr uint16_t QORVEL_SQLEXEC = 11950;
inline constexpr uint16_t QORVEL_OLDVERSION = 12035;
inline constexpr uint16_t QORVEL_BADSIGNATURE = 12036;
inline constexpr uint16_t QORVEL_SEARCHCOLREQD = 12292;
inline constexpr uint16_t QORVEL_TABLEEXISTS = 13060;
inline constexpr uint16_t QORVEL_COMPRESS = 15001;
inline constexpr uint16_t QORVEL_UNCOMPRESS = 15002;
inline constexpr uint16_t QORVEL_CANNOTLOADLDDRV = 15878;

// The context of a raised error; callers fill what they know and leave the
// rest empty. Members are in the order of RaiseError's arguments, so that a
// designated initialiser names them in that order:
//   DataEngine()->RaiseError(QORVEL_KEYVIOL, {.TableName = Table, .IndexName = Index});
struct TErrorContext {
  std::string RemoteName{};
  std::string UserName{};
  std::string DatabaseName{};
  std::string TableName{};
  std::string FieldName{};
  std::string IndexName{};
  std::string Message{};
  std::string ProcedureName{};
  std::string EventName{};
  int32_t Line = 0;
  int32_t Column = 0;
  int32_t SessionID = 0;
};

// One entry of the message table. Fills names the last-error field of each
// placeholder, in order: T table, D database, R remote, F field, I index,
// U user, P procedure, E event, M message, L line, C column, S session ID,
// O operating-system code.
struct TErrorEntry {
  uint16_t Code;
  const char* ConstantName;  // "" when the code has none
  const char* Text;          // nullptr when the code has none
  const char* Fills;
};

// The entry of a code, or nullptr for a code the table does not know.
const TErrorEntry* FindErrorEntry(uint16_t ErrorCode);

// The text given to a code without a message.
inline constexpr const char* UnknownErrorText = "An unknown error occurred";
// Longest message GetErrorString produces; its buffer holds one byte more.
inline constexpr int MaxErrorStringLength = 254;

// The constant name of an error code, or an empty text.
std::string TranslateErrorConstant(uint16_t Value);

// True for a table format number this engine reads (below 7; 6 is current).
bool ValidVersion(uint8_t VersionByte);
// "1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00" for 0 to 6; "" otherwise.
std::string VersionToStr(uint8_t VersionByte);

}  // namespace qorvel
