// Result tables: the database and cursor that hold a canned result (a
// temporary table in the session's private folder, or the INTO table), and
// the table made from the verified result columns with the hidden columns
// of AVG, STDDEV and INTERSECT and the result's indexes.
#include <algorithm>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/datasession.h"
#include "foundation/datatypes.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

// Key entries with these two numbers stand for a row's record ID and record hash, not for a result
// column.
constexpr uint16_t RecordIDKey = 0xFFFF;
constexpr uint16_t RecordHashKey = 0xFFFE;
// One less than MaxGroupKeys, because the primary key always ends with the record ID: 127 + 1 =
// 128 entries.
constexpr size_t MaxOrderKeys = 127;
constexpr size_t MaxGroupKeys = 128;
constexpr size_t MaxOriginLength = 100;

// Cuts at the last dot, so "a.b.dat" gives "a.b"; a name without a dot comes back whole.
std::string WithoutExtension(const std::string& Name) {
  const size_t Dot = Name.rfind('.');
  return Dot == std::string::npos ? Name : Name.substr(0, Dot);
}

std::string WithoutTrailingBackslashes(std::string Text) {
  while (!Text.empty() && Text.back() == '\\') Text.pop_back();
  return Text;
}

std::string WithoutBackslashes(std::string Text) {
  Text.erase(std::remove(Text.begin(), Text.end(), '\\'), Text.end());
  return Text;
}

// What a result column never takes over from its source column.
void ClearColumnAttributes(TFieldDefinition& D, bool Hidden) {
  // D may be a whole copy of the source's definition, so its expression, case rule, constraints
  // and default are reset; the result stores values already worked out.
  D.ExpressionField = 0;
  D.ExpressionTokens = nullptr;
  D.CharCase = 0;
  D.Required = 0;
  D.Default = "";
  D.Minimum = "";
  D.Maximum = "";
  D.Compression = 0;
  D.Hidden = Hidden ? 1 : 0;
}

// The field number also ends the name, which keeps names with one prefix apart: number 4 gives
// "Sys__Avg__Count4". No length is set, so DataType must be one that needs none.
TFieldDefinition HiddenColumn(const std::string& Prefix, uint16_t Number, uint8_t DataType) {
  TFieldDefinition D;
  D.FieldNum = Number;
  D.FieldName = Prefix + std::to_string(Number);
  D.DataType = DataType;
  ClearColumnAttributes(D, true);
  return D;
}

// Does not check for a full key: the callers bound their loops and leave a slot for the record ID.
void AddKey(TIndexDefinition& D, uint16_t FieldNum, bool Descending) {
  D.KeyFields[D.KeyFieldCount] = FieldNum;
  D.KeyDescendingFields[D.KeyFieldCount] = Descending ? 1 : 0;
  ++D.KeyFieldCount;
}

}  // namespace

// Picks the database and table name from one of three forms (no name, folder and name, bare name)
// and makes the cursor. The table itself is made by CreateResultTable, which needs this cursor.
void TDataQuery::AssignResultTableParams() {
  std::string Name = FResultTableName;
  // With one kind of separator, the single search for the last backslash below also splits names
  // written with slashes.
  std::replace(Name.begin(), Name.end(), '/', '\\');
  TDataSession* Session = DataSession();
  TDataDirectory* Own = DataDirectory();
  auto OpenDatabase = [&](const std::string& DatabaseName, const std::string& Path, bool CompareNames) {
    FResultDataDirectory =
        static_cast<TDataDirectory*>(Session->OpenDataDirectory(DatabaseName, Path, false, false, CompareNames));
  };
  auto TakeServerRights = [&](const std::string& DatabaseName) {
    // Needs the database already open, since the rights are stored on FResultDataDirectory before
    // they are checked. Starting from 0 grants nothing unless the session fills it in.
    uint32_t Rights = 0;
    Session->DoGetRights(DatabaseName, Rights);
    FResultDataDirectory->SetServerRights(Rights);
    CheckResultRights(FResultDataDirectory);
  };
  std::string TableName;
  std::string ErrorTableName;
  if (Name.empty()) {
    OpenDatabase("", Session->GetPrivateDirectory(), false);
    // The generated name means nothing to a user, so errors show it as "query (name)".
    TableName = WithoutExtension(FResultDataDirectory->GetTempDataTableName());
    ErrorTableName = "query (" + TableName + ")";
  } else if (const size_t Slash = Name.rfind('\\'); Slash != std::string::npos) {
    // "Sales\Totals.dat" splits into the folder "Sales" and the table "Totals".
    const std::string Folder = Name.substr(0, Slash);
    TableName = WithoutExtension(Name.substr(Slash + 1));
    if (Session->GetIsServer()) {
      // On a server the folder part is a database name, not a path: the session supplies the path,
      // and the rights for that name are checked.
      const std::string DatabaseName = WithoutBackslashes(Folder);
      std::string Path;
      Session->DoGetPath(DatabaseName, Path);
      OpenDatabase(DatabaseName, Path, true);
      TakeServerRights(DatabaseName);
    } else if (MemoryDirectory(Folder)) {
      const std::string DatabaseName = WithoutBackslashes(Folder);
      std::string Path;
      Session->DoGetPath(DatabaseName, Path);
      OpenDatabase(DatabaseName, Path, false);
    } else {
      // Here the folder is a real path, so only the backslashes at its end go; those inside
      // separate its parts.
      OpenDatabase("", WithoutTrailingBackslashes(Folder), false);
    }
    // The table INTO writes lies in this database: its rights are asked here.
    if (FQueryType == qtSelect) CheckIntoRights(FResultDataDirectory, TableName);
  } else {
    TableName = WithoutExtension(Name);
    OpenDatabase(Own->FName, Own->FDirectory, true);
    if (Session->GetIsServer()) TakeServerRights(Own->FName);
  }
  FResultTable = new TDataCursor(FResultDataDirectory, false);
  FResultTable->SetTableName(TableName);
  if (!ErrorTableName.empty()) FResultTable->SetErrorTableName(ErrorTableName);
}

void TDataQuery::CreateResultTable() {
  std::vector<TFieldDefinition> Fields;
  // Slot 0 is the primary index. IndexCount counts only the indexes after it, so it stays 0 when
  // the primary stands alone.
  std::vector<TIndexDefinition> Indexes(IndexSlotCount);
  uint8_t IndexCount = 0;
  TDataSession* Session = DataSession();
  if (FIdentityOnly) {
    TFieldDefinition D;
    // ExecuteIdentityQuery writes its value to field 1 by number.
    D.FieldNum = 1;
    D.FieldName = "Identity";
    D.DataType = QORVEL_INTEGER;
    Fields.push_back(D);
    Indexes[0].KeyUnique = 1;
    Indexes[0].KeyCompressionType = 3;
    AddKey(Indexes[0], RecordIDKey, false);
  } else {
    for (const auto& F : FResultFields) {
      TDataCursor* Source = F->FSourceTable != nullptr ? F->FSourceTable->FDataCursor : nullptr;
      // The largest block size among the sources wins: 512 and 1024 give 1024.
      if (Source != nullptr) FBlobBlockSize = std::max(FBlobBlockSize, Source->GetBlobBlockSize());
      // An aggregate is not plain even when it has a source column, because its result type can
      // differ from that column's, as with an average of integers.
      const bool Plain = !F->FIsExpression && F->FCalculationType == rcNone && Source != nullptr;
      TFieldDefinition D;
      if (Plain) {
        D = *Source->GetPhysicalFieldDefinition(F->FFieldNum);
      } else {
        D.DataType = F->FResultDataType;
        D.SubType = F->FResultSubType;
        // A string's data size is one more than its length: size 21 gives length 20. Byte fields
        // below use the full size.
        if (D.DataType == QORVEL_STRING) D.Length = uint16_t(F->FResultDataSize - 1);
        if (D.DataType == QORVEL_BCD) D.Decimals = F->FResultDataDecimals;
        if (D.DataType == QORVEL_BYTES || D.DataType == QORVEL_VARBYTES) D.Length = F->FResultDataSize;
      }
      // Replaces the number and name copied from the source, which are those of the source table.
      D.FieldNum = F->FResultNum;
      D.FieldName = F->FResultName;
      ClearColumnAttributes(D, F->FIsHidden);
      if (Plain) {
        const TSourceTable* T = F->FSourceTable;
        D.FieldOrigin = (T->FBareTableName + "." + F->FFieldName).substr(0, MaxOriginLength);
        const TDataDirectory* Database = T->FDataDirectory;
        D.FieldDatabaseOrigin = (Session->GetIsServer() ? Database->FName : Database->FDirectory).substr(0, MaxOriginLength);
      }
      Fields.push_back(D);
    }
    // The running counts and sums of AVG and STDDEV, then the INTERSECT mark.
    auto Next = [&]() { return uint16_t(Fields.size() + 1); };
    // Hidden columns are numbered after the visible ones. With AVG as column 1 and STDDEV as
    // column 2, the AVG count is 3, the STDDEV count 4 and its sum 5; a mark would be 6. Each
    // number is taken before its column is pushed, as the push moves Next on.
    for (const auto& F : FResultFields)
      if (F->FCalculationType == rcAvg) {
        F->FCountNum = Next();
        Fields.push_back(HiddenColumn("Sys__Avg__Count", F->FCountNum, QORVEL_INTEGER));
      }
    for (const auto& F : FResultFields)
      if (F->FCalculationType == rcStdDev) {
        F->FCountNum = Next();
        Fields.push_back(HiddenColumn("Sys__StdDev__Count", F->FCountNum, QORVEL_INTEGER));
        F->FSumNum = Next();
        Fields.push_back(HiddenColumn("Sys__StdDev__Sum", F->FSumNum, QORVEL_FLOAT));
      }
    if (std::any_of(FMergeQueries.begin(), FMergeQueries.end(), [](const auto& Member) {
          return Member->FMergeType == mtIntersect || Member->FMergeType == mtIntersectAll;
        }))
      Fields.push_back(HiddenColumn("Sys__Intersect__Mark", Next(), QORVEL_BOOLEAN));

    TIndexDefinition& Primary = Indexes[0];
    Primary.KeyUnique = 1;
    Primary.KeyCompressionType = 3;
    const bool Grouped = FGroupedResult && !FSingleRowResult;
    TIndexDefinition GroupBy;
    if (Grouped) {
      GroupBy.IndexName = "GroupBy";
      GroupBy.KeyCompressionType = 3;
      // These numbers were filled in by VerifyGroupByFields, also for entries given by name.
      for (size_t I = 0; I < FGroupByFields.size() && I < MaxGroupKeys; ++I)
        AddKey(GroupBy, FGroupByFields[I]->FFieldNum, false);
    }
    if (FOrderedResult) {
      bool AllDescending = !FOrderByFields.empty();
      for (size_t I = 0; I < FOrderByFields.size() && I < MaxOrderKeys; ++I) {
        // The ORDER BY keys must lead the primary index: AddTopRow searches index 0 by as many
        // keys as the ORDER BY has.
        AddKey(Primary, FOrderByFields[I]->FFieldNum, FOrderByFields[I]->FDescending);
        AllDescending = AllDescending && FOrderByFields[I]->FDescending;
      }
      Primary.KeyCaseInsensitive = FOrderByCaseInsensitive ? 1 : 0;
      // Set only when every key descends; for a mix such as DESC, ASC it is 0 and the flags of the
      // single keys carry the directions.
      Primary.KeyDescending = AllDescending ? 1 : 0;
    } else if (Grouped) {
      for (uint8_t I = 0; I < GroupBy.KeyFieldCount && I < MaxGroupKeys - 1; ++I) AddKey(Primary, GroupBy.KeyFields[I], false);
    } else if (const TSourceTable* Master = MasterSourceTable(); Master != nullptr && Master->FDataCursor != nullptr) {
      // The master's primary key, as far as the result shows it, keeps the
      // result in the order of its source.
      const TIndexDefinition& Key = Master->FDataCursor->GetIndexDefinition(0);
      // Key fields the result does not show are skipped. With a key on A, B, C and a result of C,
      // A, the primary becomes columns 2, 1. The break keeps a column selected twice from entering
      // twice.
      for (uint8_t K = 0; K < Key.KeyFieldCount && Primary.KeyFieldCount < MaxOrderKeys; ++K)
        for (const auto& F : FResultFields)
          if (F->FSourceTable == Master && !F->FIsExpression && F->FCalculationType == rcNone &&
              F->FFieldNum == Key.KeyFields[K] && F->FResultDataType != QORVEL_BLOB) {
            AddKey(Primary, F->FResultNum, Key.KeyDescendingFields[K] != 0);
            break;
          }
    }
    // Rows with equal keys would collide in a unique index; the record ID at the end tells them
    // apart.
    AddKey(Primary, RecordIDKey, false);
    if (Grouped) {
      // ExecuteGroupedSelectQuery looks up a row's group through this index, then returns to index
      // 0 for the final order.
      Indexes[1] = GroupBy;
      IndexCount = 1;
    } else if (FDistinctResult) {
      TIndexDefinition& Distinct = Indexes[1];
      Distinct.IndexName = "Distinct";
      Distinct.KeyCompressionType = 1;
      // The executor stores the hash in the row before appending it. KeyUnique is not set here,
      // since different rows can share a hash.
      AddKey(Distinct, RecordHashKey, false);
      IndexCount = 1;
    }
  }
  // True only for a canned result; an INTO table has a name and passes false.
  FResultTable->SetResultTableOpen(FResultTableName.empty());
  // An encrypted result needs its password in the session while it is made.
  const bool AddedPassword = FEncrypted && !Session->CheckForPassword(FEncryptionPassword);
  if (AddedPassword) Session->AddPassword(FEncryptionPassword);
  try {
    // The page size depends on the fields and indexes, so it is worked out once both lists are
    // final, and the same lists go to CreateTable.
    const int32_t PageSize = FResultTable->GetMaxPageSize(int32_t(Fields.size()), Fields.data(), IndexCount, Indexes);
    FResultTable->CreateTable(FLocaleID, FUserMajorVersion, FUserMinorVersion, FEncrypted, FEncryptionPassword,
                              FDescription, PageSize, FBlobBlockSize, -1, nullptr, TByteSet{}, TByteSet{}, true,
                              int32_t(Fields.size()), Fields.data(), IndexCount, Indexes, true);
  } catch (...) {
    // Only a password added here is removed; one the session already held must stay for its other
    // tables.
    if (AddedPassword) Session->DeletePassword(FEncryptionPassword);
    throw;
  }
  if (AddedPassword) Session->DeletePassword(FEncryptionPassword);
}

}  // namespace qorvel
