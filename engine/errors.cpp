/*
 * Maps engine error codes to their constant names, message templates and placeholder letters, and
 * table format numbers to version texts. The codes live in one constant table, ordered by code and
 * checked while compiling, which FindErrorEntry searches by halving; TranslateErrorConstant goes
 * through that search. The codes are written as literals, so a code that also has a constant in
 * the headers must be changed in both places. In the templates the letters L, C, S and O stand at
 * %u placeholders and the others at %s, so a new entry must keep letters and placeholders in step.
 * Nothing here changes after start-up, so lookups need no lock.
 */
#include "engine/errors.h"

#include <algorithm>
#include <iterator>

namespace qorvel {
namespace {

// Sorted by code.
constexpr TErrorEntry ErrorTable[] = {
    {0, "QORVEL_NONE", nullptr, ""},
    {8705, "QORVEL_BOF", "Beginning of table '%s' unexpectedly encountered", "T"},
    {8706, "QORVEL_EOF", "End of table '%s' unexpectedly encountered", "T"},
    {8708, "QORVEL_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", "T"},
    {8709, "QORVEL_NOCURRREC", "No current record in the table '%s'", "T"},
    {8710, "QORVEL_RECNOTFOUND", "Record not found in the table '%s'", "T"},
    {8711, "QORVEL_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely", "T"},
    {8961, "QORVEL_HEADERCORRUPT", "Header information corrupt in the table '%s'", "T"},
    {8962, "QORVEL_FILECORRUPT", "Data record buffers corrupt in the table '%s'", "T"},
    {8963, "QORVEL_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", "T"},
    {8965, "QORVEL_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", "T"},
    {9217, "QORVEL_READERR", "Error reading from the table or backup file '%s'", "T"},
    {9218, "QORVEL_WRITEERR", "Error writing to the table or backup file '%s'", "T"},
    {9477, "QORVEL_RECTOOBIG", "Maximum record size exceeded in the table '%s'", "T"},
    {9479, "QORVEL_TABLEFULL", "The table '%s' is full and cannot contain any more data", "T"},
    {9480, "QORVEL_DATABASEFULL", "The database '%s' is full and cannot contain any more tables", "D"},
    {9482, "QORVEL_INTERNALLIMIT", "Too many filters defined for the table '%s'", "T"},
    {9487, "QORVEL_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", "T"},
    {9492, "QORVEL_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'", "T"},
    {9494, "QORVEL_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", "T"},
    {9498, "QORVEL_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", "T"},
    {9729, "QORVEL_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", "IT"},
    {9730, "QORVEL_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", "FT"},
    {9731, "QORVEL_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", "FT"},
    {9732, "QORVEL_REQDERR", "A value must be provided for the field '%s' in the table '%s'", "FT"},
    {9985, "QORVEL_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", "FT"},
    {9993, "QORVEL_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", "T"},
    {9998, "QORVEL_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified", "T"},
    {10000, "QORVEL_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", "FT"},
    {10006, "QORVEL_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", "FT"},
    {10010, "QORVEL_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", "T"},
    {10015, "QORVEL_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", "T"},
    {10022, "QORVEL_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", "IT"},
    {10023, "QORVEL_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", "FIT"},
    {10026, "QORVEL_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", "IT"},
    {10027, "QORVEL_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", "IT"},
    {10029, "QORVEL_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", "T"},
    {10030, "QORVEL_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified", "T"},
    {10031, "QORVEL_TABLEOPEN", "The table '%s' is already in use", "T"},
    {10038, "QORVEL_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", "FT"},
    {10050, "QORVEL_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", "T"},
    {10051, "QORVEL_INVALIDFILTER", "Filter error for the table '%s' - %s at line %u, column %u", "TMLC"},
    {10221, "QORVEL_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'", "D"},
    {10222, "QORVEL_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'", "D"},
    {10223, "QORVEL_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'", "D"},
    {10224, "QORVEL_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'", "D"},
    {10225, "QORVEL_READLOCK", "Cannot read lock the table '%s'", "T"},
    {10226, "QORVEL_READUNLOCK", "Cannot read unlock the table '%s'", "T"},
    {10227, "QORVEL_WRITELOCK", "Cannot write lock the table '%s'", "T"},
    {10228, "QORVEL_WRITEUNLOCK", "Cannot write unlock the table '%s'", "T"},
    {10229, "QORVEL_TRANSLOCK", "Transaction cannot lock the database '%s'", "D"},
    {10230, "QORVEL_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", "D"},
    {10241, "QORVEL_LOCKED", "Cannot lock the table '%s'", "T"},
    {10242, "QORVEL_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'", "T"},
    {10243, "", "Cannot lock the session (ID: %u)", "S"},
    {10253, "QORVEL_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", "T"},
    {10258, "QORVEL_RECLOCKFAILED", "Cannot lock record in the table '%s'", "T"},
    {10498, "QORVEL_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", "T"},
    {10753, "QORVEL_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'", "FT"},
    {11010, "QORVEL_OSENOENT", "Table or backup file '%s' does not exist", "T"},
    {11012, "QORVEL_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", "T"},
    {11013, "QORVEL_OSEACCES", "Access denied to table or backup file '%s'", "T"},
    {11014, "QORVEL_OSEBADF", "Invalid operating system file handle for the table '%s'", "T"},
    {11016, "QORVEL_OSENOMEM", "There is insufficient operating system memory available for the current operation", ""},
    {11023, "QORVEL_OSENODEV", "Access denied to logical operating system device for the table '%s'", "T"},
    {11025, "QORVEL_OSENOTSAM", "The table or backup file '%s' has been moved", "T"},
    {11047, "QORVEL_OSUNKNOWN", "An unknown operating system error %u occurred with the table or backup file '%s'", "OT"},
    {11276, "QORVEL_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", "R"},
    {11277, "QORVEL_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection", "R"},
    {11279, "QORVEL_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", "MR"},
    {11280, "QORVEL_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", "R"},
    {11281, "QORVEL_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", "R"},
    {11282, "QORVEL_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached", "R"},
    {11283, "QORVEL_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", "R"},
    {11284, "QORVEL_REMOTECALLBACK", nullptr, ""},
    {11285, "QORVEL_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", "R"},
    {11286, "QORVEL_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", "R"},
    {11287, "QORVEL_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", "R"},
    {11288, "QORVEL_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", "UDR"},
    {11289, "QORVEL_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", "UR"},
    {11290, "QORVEL_REMOTEINVUSER", "The user name is either invalid or blank", ""},
    {11291, "QORVEL_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", "UR"},
    {11292, "QORVEL_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", "UR"},
    {11293, "QORVEL_REMOTEINVDB", "The database name or directory is either invalid or blank", ""},
    {11294, "QORVEL_REMOTENODB", "The database '%s' does not exist on the database server at '%s'", "DR"},
    {11295, "QORVEL_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", "DR"},
    {11296, "QORVEL_REMOTEINVDBUSER", "The database user name is either invalid or blank", ""},
    {11297, "QORVEL_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", "UDR"},
    {11298, "QORVEL_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", "UDR"},
    {11299, "", "The procedure name is either invalid or blank", ""},
    {11300, "", "The procedure '%s' does not exist on the database server at '%s'", "PR"},
    {11301, "", "The procedure '%s' already exists on the database server at '%s'", "PR"},
    {11302, "", "The procedure user name is either invalid or blank", ""},
    {11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'", "UPR"},
    {11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'", "UPR"},
    {11305, "", "The event name is either invalid or blank", ""},
    {11306, "", "The event '%s' does not exist on the database server at '%s'", "ER"},
    {11307, "", "The event '%s' already exists on the database server at '%s'", "ER"},
    {11308, "QORVEL_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", "R"},
    {11309, "QORVEL_IMPORTERROR", "An error occurred during the import into the table '%s' - %s", "TM"},
    {11310, "QORVEL_EXPORTERROR", "An error occurred during the export from the table '%s' - %s", "TM"},
    {11312, "QORVEL_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - %s", "TM"},
    {11313, "QORVEL_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - %s", "TM"},
    {11314, "QORVEL_TRIGGERERROR", "An error occurred during a trigger on the table '%s' - %s", "TM"},
    {11315, "", "An error occurred during a transaction trigger on the database '%s' - %s", "DM"},
    {11949, "QORVEL_SQLPARSE", "SQL parsing error - %s at line %u, column %u", "MLC"},
    {11950, "QORVEL_SQLEXEC", "SQL execution error - %s", "M"},
    {12035, "QORVEL_OLDVERSION", "The table '%s' is not the correct version", "T"},
    {12036, "QORVEL_BADSIGNATURE", "The table or backup file '%s' is not valid", "T"},
    {12292, "QORVEL_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", "FIT"},
    {13060, "QORVEL_TABLEEXISTS", "The table '%s' already exists", "T"},
    {15001, "QORVEL_COMPRESS", "Error compressing data", ""},
    {15002, "QORVEL_UNCOMPRESS", "Error uncompressing data", ""},
    {15878, "QORVEL_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed", "T"},
};

// Compares each entry with the one before it and fails at the first pair that doesn't rise. Being
// constexpr, it can run inside the static_assert below, so the order costs nothing at run time.
// Equal codes fail as well as falling ones: a second 9729 after the first gives 9729 >= 9729 and
// the answer is false. That matters because the search would only ever reach the first of two
// equal entries, leaving the other one dead.
constexpr bool IsSortedByCode() {
  for (size_t I = 1; I < std::size(ErrorTable); ++I)
    if (ErrorTable[I - 1].Code >= ErrorTable[I].Code) return false;
  // Also the answer for a table of a single entry, where the loop body doesn't run.
  return true;
}
// Stops the build when an entry is added in the wrong place. Putting 8707 after 8708, for
// instance, makes the pair 8708, 8707 fail the check. Without this, the binary search could miss
// codes that are in the table, and they would look unknown at run time.
static_assert(IsSortedByCode());

}  // namespace

// Binary search by code. The pointer answered leads into the constant table, so it stays valid for
// the life of the program and the caller must not free it. Finding an entry doesn't promise a
// message: codes 0 and 11284 have entries whose Text is nullptr, so a caller has to check Text as
// well as the entry before formatting.
const TErrorEntry* FindErrorEntry(uint16_t ErrorCode) {
  const auto* End = std::end(ErrorTable);
  // Finds the first entry whose code is not below ErrorCode. The lambda takes an entry on the left
  // and a plain code on the right, the argument order lower_bound uses, so no dummy entry has to
  // be built for the search. It must compare by the same field the table is ordered by.
  const auto* It = std::lower_bound(std::begin(ErrorTable), End, ErrorCode,
                                    [](const TErrorEntry& E, uint16_t Code) { return E.Code < Code; });
  // lower_bound gives a position, not a match, so both tests are needed. For 8707 it stops at
  // 8708, the codes differ and the answer is nullptr. For 20000, above the last code 15878, it
  // gives End, which must not be read; the End test therefore comes first.
  return (It != End && It->Code == ErrorCode) ? It : nullptr;
}

// An empty answer has two meanings: the code isn't in the table, as with 8707, or it is there
// without a constant name, as with 10243. A caller that must tell them apart should use
// FindErrorEntry. Code 8705 gives "QORVEL_BOF", and 0 gives "QORVEL_NONE".
std::string TranslateErrorConstant(uint16_t Value) {
  const TErrorEntry* Entry = FindErrorEntry(Value);
  // Building a std::string from nullptr is not allowed, so an entry without a name must hold "" in
  // ConstantName; unlike Text, it may not be nullptr.
  return Entry ? std::string(Entry->ConstantName) : std::string();
}

// The parameter is unsigned, so one upper bound is enough: 0 to 6 pass, 7 to 255 fail. The bound
// equals the number of names in VersionToStr, and a new format number needs both extended.
bool ValidVersion(uint8_t VersionByte) { return VersionByte < 7; }

// Uses the format number as an index, so the position in the list is what counts, not the digits
// in the text: 3 gives "1.08" and 4 gives "2.00". A new name belongs at the end, since inserting
// one earlier would rename the formats after it.
std::string VersionToStr(uint8_t VersionByte) {
  static constexpr const char* Names[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  // The bound comes from the array itself, so a number past the last name, such as 7, gives an
  // empty text instead of reading beyond the array. The caller needn't ask ValidVersion first.
  return VersionByte < std::size(Names) ? std::string(Names[VersionByte]) : std::string();
}

}  // namespace qorvel
