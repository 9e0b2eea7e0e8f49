// Alter table gives a closed table a new structure and new settings in the
// cheapest way that reaches them: only the definitions and the data header
// are rewritten when nothing that decides how records or keys are stored
// changes; only the changed indexes are built again when the fields stay;
// otherwise every record is copied, with its values converted, into a new
// table of a scratch database whose files then take the old ones' place.
//
// Every way either ends with the whole alteration done or leaves the table
// as it was: records that a way must drop are only noted (or go to the new
// table's copy) until every data-lost question has been answered, so that
// an answer to stop never meets a table that has already lost records.
#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "host/sysutils.h"
#include "maintenance/tablefiles.h"
#include "storage/datafile.h"

namespace qorvel {

namespace {

constexpr uint8_t BlobOpenRead = 1;
constexpr uint8_t BlobOpenWrite = 2;
// The largest stored value of a non-BLOB field and its terminator.
constexpr size_t ValueBufferSize = 513;
// What of a memo a string field can take at most.
constexpr int32_t MemoToStringBytes = 512;

int32_t RoundUp8(int32_t V) { return V <= 0 || V > INT32_MAX - 7 ? V : (V + 7) / 8 * 8; }

bool IsIntegerType(uint8_t T) {
  return T == QORVEL_SMALLINT || T == QORVEL_INTEGER || T == QORVEL_WORD || T == QORVEL_LARGEINT;
}

// How a value comes over into its new field.
enum class TCarried { Whole, Cut, Lost };

// Converts a value held in Buffer (ValueBufferSize bytes) from field From's
// type to field To's. A value that comes over changed is a loss: text longer
// than the new field (Cut: what fits is kept), a number or date that the new
// type cannot hold or that comes back different (Lost). Text made from a
// value is only checked for its length, since its spelling may change.
TCarried ConvertValue(const TFieldDefinition& From, const TFieldDefinition& To, uint8_t* Buffer) {
  std::array<uint8_t, ValueBufferSize> Original;
  std::memcpy(Original.data(), Buffer, ValueBufferSize);
  try {
    if (!ConvertExpression(From.DataType, From.DataSize, From.DataDecimals, To.DataType, To.DataSize,
                           To.DataDecimals, Buffer))
      return TCarried::Lost;
  } catch (const Exception&) {
    return TCarried::Lost;
  }
  if (To.DataType == QORVEL_STRING) {
    // The conversion cuts a text to the new size itself, so a text is
    // measured as it was.
    const uint8_t* Text = From.DataType == QORVEL_STRING ? Original.data() : Buffer;
    const size_t Room = From.DataType == QORVEL_STRING ? std::min<size_t>(From.DataSize, ValueBufferSize)
                                                       : ValueBufferSize;
    const void* End = std::memchr(Text, 0, Room);
    const size_t Length = End != nullptr ? size_t(static_cast<const uint8_t*>(End) - Text) : Room;
    return To.DataSize > 0 && Length + 1 > To.DataSize ? TCarried::Cut : TCarried::Whole;
  }
  if (From.DataType == To.DataType) {
    // Raw bytes cut to a narrower field lose what stood past its end.
    for (size_t I = To.DataSize; I < From.DataSize && I < ValueBufferSize; ++I)
      if (Original[I] != 0) return TCarried::Lost;
    if (From.DataType != QORVEL_BCD) return TCarried::Whole;
  }
  std::array<uint8_t, ValueBufferSize> Back{}, Wide{};
  if (From.DataType == QORVEL_STRING) {
    // Text to a number: the number the text spells must be the one stored.
    if (!IsIntegerType(To.DataType)) return TCarried::Whole;
    std::memcpy(Wide.data(), Original.data(), ValueBufferSize);
    std::memcpy(Back.data(), Buffer, To.DataSize);
    try {
      ConvertExpression(QORVEL_STRING, From.DataSize, 0, QORVEL_LARGEINT, 8, 0, Wide.data());
      ConvertExpression(To.DataType, To.DataSize, 0, QORVEL_LARGEINT, 8, 0, Back.data());
    } catch (const Exception&) {
      return TCarried::Lost;
    }
    return std::memcmp(Wide.data(), Back.data(), 8) == 0 ? TCarried::Whole : TCarried::Lost;
  }
  // Any other value must come back as it was.
  std::memcpy(Back.data(), Buffer, ValueBufferSize);
  try {
    if (!ConvertExpression(To.DataType, To.DataSize, To.DataDecimals, From.DataType, From.DataSize,
                           From.DataDecimals, Back.data()))
      return TCarried::Whole;
  } catch (const Exception&) {
    return TCarried::Lost;
  }
  bool Same;
  switch (From.DataType) {
    case QORVEL_BOOLEAN: Same = ((Original[0] | Original[1]) != 0) == ((Back[0] | Back[1]) != 0); break;
    case QORVEL_FLOAT: {
      double A, B;
      std::memcpy(&A, Original.data(), 8);
      std::memcpy(&B, Back.data(), 8);
      Same = A == B;
      break;
    }
    case QORVEL_BCD: {
      TBcd A, B;
      std::memcpy(&A, Original.data(), sizeof A);
      std::memcpy(&B, Back.data(), sizeof B);
      Same = TBCDToCurr(A) == TBCDToCurr(B);
      break;
    }
    default: Same = std::memcmp(Original.data(), Back.data(), From.DataSize) == 0;
  }
  return Same ? TCarried::Whole : TCarried::Lost;
}

bool SameStopWords(TLocaleStringList& A, TLocaleStringList& B, int32_t LocaleID) {
  if (A.Count() != B.Count()) return false;
  for (int32_t I = 0; I < A.Count(); ++I)
    if (OSCompareStrings(uint32_t(LocaleID), A.Strings(I).c_str(), B.Strings(I).c_str(), 0, false) != 0)
      return false;
  return true;
}

bool SameSet(const TByteSet& A, const TByteSet& B) { return std::memcmp(A.Bits, B.Bits, sizeof A.Bits) == 0; }

// Loads the key settings of Position even when the cursor stands on it
// already: the definition behind a position changes while indexes are set.
void SelectPosition(TDataCursor& C, uint8_t Position) {
  C.ForgetIndexPos();
  C.InternalSetIndexPos(Position);
}

// One record slot of the table, given back when it goes.
class TSlotHold {
public:
  TSlotHold(TDataCursor& Cursor, int32_t Number) : FCursor(Cursor) {
    if (!FCursor.DataTable()->GetRecord(&FCursor, Number, true, ReadAheadForward, Record) || Record == nullptr)
      FCursor.RaiseCursorError(QORVEL_INDEXCORRUPT);
  }
  ~TSlotHold() {
    if (Record != nullptr) FCursor.PutRecord(Record);
  }
  TSlotHold(const TSlotHold&) = delete;
  TSlotHold& operator=(const TSlotHold&) = delete;
  TRecord* Record = nullptr;

private:
  TDataCursor& FCursor;
};

}  // namespace

struct TDataCursor::TAlterRun {
  // The arguments, sizes rounded, defaults resolved.
  int32_t LocaleID;
  uint16_t UserMajorVersion, UserMinorVersion;
  bool Encrypted;
  std::string Password, Description;
  int32_t IndexPageSize, BlobBlockSize, LastAutoIncID;
  TLocaleStringList StopWords;
  TByteSet SpaceChars, IncludeChars;
  bool SuppressBackups, AcceptDataLoss;
  int32_t FieldCount;
  TFieldDefinition* Fields;
  int32_t IndexCount;
  std::vector<TIndexDefinition> Indexes;  // IndexSlotCount entries
  TDataDirectory* Scratch = nullptr;
  // Per old field position - 1, the new field's position (0: dropped).
  std::vector<uint16_t> NewPositions;
  // The data-lost answers.
  bool Continue = true;
  bool StopAsking = false;
  bool TextParamsChanged = false;
};

bool TDataCursor::AlterDataLost(TAlterRun& Run, uint8_t Cause, const std::string& Context,
                                const std::exception_ptr& Failure) {
  // Nobody to ask: a dropped field is what the caller asked for, any other
  // loss is refused unless the caller accepted loss beforehand.
  if (FDataLostCallback == nullptr && !Run.AcceptDataLoss && Cause != dlFieldDeletion) {
    if (Failure) std::rethrow_exception(Failure);
    if (Cause == dlKeyViolation)
      DataEngine()->RaiseError(QORVEL_KEYVIOL, {.DatabaseName = GetProperDataDirectoryName(),
                                                .TableName = GetProperTableName(),
                                                .IndexName = Context});
    DataEngine()->RaiseError(QORVEL_INVALIDFLDTYPE, {.DatabaseName = GetProperDataDirectoryName(),
                                                     .TableName = GetProperTableName(),
                                                     .FieldName = Context});
  }
  if (!Run.StopAsking) DoDataLost(Cause, Context, Run.Continue, Run.StopAsking);
  return Run.Continue;
}

void TDataCursor::AlterTable(int32_t LocaleID, uint16_t UserMajorVersion, uint16_t UserMinorVersion, bool Encrypted,
                             const std::string& Password, const std::string& Description, int32_t IndexPageSize,
                             int32_t BlobBlockSize, int32_t LastAutoIncID, const TLocaleStringList* TextStopWords,
                             const TByteSet& TextSpaceChars, const TByteSet& TextIncludeChars, bool SuppressBackups,
                             bool SendProgress, bool SendDataLost, int32_t NumberOfFields,
                             TFieldDefinition* FieldDefinitions, int32_t NumberOfIndexes,
                             std::span<TIndexDefinition> IndexDefinitions, bool AcceptDataLoss) {
  CheckTransaction();
  CheckNotOpen();
  CheckExclusive();
  CheckNotReadOnly();
  IndexPageSize = RoundUp8(IndexPageSize);
  BlobBlockSize = RoundUp8(BlobBlockSize);
  VerifyStructureInformation(LocaleID, Encrypted, Password, IndexPageSize, BlobBlockSize, LastAutoIncID,
                             NumberOfFields, FieldDefinitions, NumberOfIndexes, IndexDefinitions, false);
  if (GetIsRemote()) {
    // With loss accepted the server asks, and a client without a callback
    // answers to go on.
    RemoteAlterTable(LocaleID, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description, IndexPageSize,
                     BlobBlockSize, LastAutoIncID, TextStopWords, TextSpaceChars, TextIncludeChars, SuppressBackups,
                     SendProgress, SendDataLost || AcceptDataLoss, NumberOfFields, FieldDefinitions, NumberOfIndexes,
                     IndexDefinitions);
    return;
  }

  TAlterRun Run;
  Run.LocaleID = LocaleID;
  Run.UserMajorVersion = UserMajorVersion;
  Run.UserMinorVersion = UserMinorVersion;
  Run.Encrypted = Encrypted;
  Run.Password = Password;
  Run.Description = Description;
  Run.IndexPageSize = IndexPageSize;
  Run.BlobBlockSize = BlobBlockSize;
  Run.SuppressBackups = SuppressBackups;
  Run.AcceptDataLoss = AcceptDataLoss;
  Run.FieldCount = NumberOfFields;
  Run.Fields = FieldDefinitions;
  Run.IndexCount = NumberOfIndexes;
  Run.Indexes.assign(IndexSlotCount, TIndexDefinition{});
  std::copy_n(IndexDefinitions.begin(), NumberOfIndexes + 1, Run.Indexes.begin());
  Run.Indexes[TextIndexSlot] = IndexDefinitions.size() > size_t{TextIndexSlot}
                                   ? IndexDefinitions[TextIndexSlot]
                                   : TDataTable::DefaultTextIndexDefinition();

  // The close at the end forgets the callbacks the caller set on the closed
  // cursor: they stay, for the caller's next operation.
  const auto Steps = std::pair(FSteppedProgressCallback, FSteppedProgressClientData);
  const auto Log = std::pair(FLogCallback, FLogClientData);
  const auto Progress = std::pair(FProgressCallback, FProgressClientData);
  const auto DataLost = std::pair(FDataLostCallback, FDataLostClientData);
  auto KeepCallbacks = [&] {
    std::tie(FSteppedProgressCallback, FSteppedProgressClientData) = Steps;
    std::tie(FLogCallback, FLogClientData) = Log;
    std::tie(FProgressCallback, FProgressClientData) = Progress;
    std::tie(FDataLostCallback, FDataLostClientData) = DataLost;
  };
  OpenCursor(false, false);
  try {
    SetIndexPos(PhysicalIndexPos);
    TScratchDatabase Scratch(*FDataDirectory);
    Run.Scratch = Scratch.Get();
    Run.LastAutoIncID = LastAutoIncID == -1 ? GetLastAutoIncID() : LastAutoIncID;
    GetTextIndexParams();
    Run.StopWords.SetLocaleID(LocaleID);
    TLocaleStringList& Current = GetTextStopWords();
    const TLocaleStringList* Words = TextStopWords != nullptr ? TextStopWords : &Current;
    for (int32_t I = 0; I < Words->Count(); ++I) Run.StopWords.Add(Words->Strings(I));
    Run.SpaceChars = TextSpaceChars.Empty() ? GetTextSpaceChars() : TextSpaceChars;
    Run.IncludeChars = TextIncludeChars.Empty() ? GetTextIncludeChars() : TextIncludeChars;

    // The cheapest way that reaches the new structure.
    bool Copy = Encrypted != GetEncrypted() || (Encrypted && Password != GetPassword()) ||
                IndexPageSize != GetIndexPageSize() || BlobBlockSize != GetBlobBlockSize() ||
                LocaleID != GetLocaleID() || NumberOfFields != GetPhysicalFieldCount();
    for (int32_t I = 0; !Copy && I < NumberOfFields; ++I)
      Copy = FieldDefinitionHasChanged(*GetPhysicalFieldDefinitionByPos(uint16_t(I + 1)), FieldDefinitions[I]);
    bool Rebuild = false;
    if (!Copy) {
      TLocaleStringList Old;
      Old.SetLocaleID(LocaleID);
      for (int32_t I = 0; I < Current.Count(); ++I) Old.Add(Current.Strings(I));
      Run.TextParamsChanged = !SameStopWords(Old, Run.StopWords, LocaleID) ||
                              !SameSet(Run.SpaceChars, GetTextSpaceChars()) ||
                              !SameSet(Run.IncludeChars, GetTextIncludeChars());
      Rebuild = NumberOfIndexes != GetIndexCount() || Run.TextParamsChanged;
      for (int32_t P = 0; P <= NumberOfIndexes; ++P)
        if (P <= GetIndexCount() &&
            IndexDefinitionHasChanged(GetIndexDefinition(uint8_t(P)), Run.Indexes[size_t(P)], NumberOfFields,
                                      FieldDefinitions))
          Rebuild = true;
      if (IndexDefinitionHasChanged(GetIndexDefinition(TextIndexSlot), Run.Indexes[TextIndexSlot], NumberOfFields,
                                    FieldDefinitions))
        Rebuild = true;
    }
    if (Copy) {
      AlterCopy(Run);
    } else {
      if (Rebuild) AlterIndexes(Run);
      if (Run.Continue) AlterDefinitions(Run);
      CloseCursor(false);
    }
  } catch (...) {
    FreeAllBlobs(true, true);
    try {
      if (FIsOpen) CloseCursor(false);
    } catch (...) {
    }
    KeepCallbacks();
    throw;
  }
  KeepCallbacks();
  // An answer to stop is the caller's: the table is as it was.
  if (!Run.Continue) Abort();
}

void TDataCursor::AlterDefinitions(TAlterRun& Run) {
  for (int32_t I = 0; I < Run.FieldCount; ++I) UpdatePhysicalFieldDefinitionByPos(uint16_t(I + 1), Run.Fields[I]);
  for (int32_t P = 0; P <= Run.IndexCount; ++P) UpdateIndexDefinition(uint8_t(P), Run.Indexes[size_t(P)]);
  UpdateIndexDefinition(TextIndexSlot, Run.Indexes[TextIndexSlot]);
  UpdateDataHeader(Run.LocaleID, Run.UserMajorVersion, Run.UserMinorVersion, Run.Encrypted, Run.Password,
                   Run.Description, Run.IndexPageSize, Run.BlobBlockSize, Run.LastAutoIncID);
}

// -- Index rebuild ----------------------------------------------------------------------------------

void TDataCursor::AlterIndexes(TAlterRun& Run) {
  InternalBackupIndex(Run.Scratch);
  std::array<bool, IndexSlotCount> Marked{};
  std::vector<int32_t> Duplicates;
  bool Removing = false;
  try {
    const int32_t OldCount = GetIndexCount(), NewCount = Run.IndexCount;
    // A position's pages go back to the free chain before it takes its new
    // definition (and with it an empty tree).
    auto Renew = [&](int32_t P) {
      const bool HadTree = P == TextIndexSlot ? HasTextIndex() : P <= OldCount;
      if (HadTree) {
        SelectPosition(*this, uint8_t(P));
        if (GetRootPageNumber() > 0) {
          DeleteNextIndexPage(GetRootPageNumber());
          SetRootPageNumber(0);
        }
      }
      SetIndexDefinition(uint8_t(P), Run.Indexes[size_t(P)]);
      Marked[size_t(P)] = true;
    };
    for (int32_t P = OldCount; P > NewCount; --P) DeleteIndexByPos(uint8_t(P), false, true);
    for (int32_t P = 0; P <= std::min(OldCount, NewCount); ++P)
      if (IndexDefinitionHasChanged(GetIndexDefinition(uint8_t(P)), Run.Indexes[size_t(P)], Run.FieldCount,
                                    Run.Fields))
        Renew(P);
    for (int32_t P = NewCount; P > OldCount; --P) Renew(P);
    if (Run.TextParamsChanged || IndexDefinitionHasChanged(GetIndexDefinition(TextIndexSlot),
                                                           Run.Indexes[TextIndexSlot], Run.FieldCount, Run.Fields)) {
      Renew(TextIndexSlot);
      SetTextIndexParams(&Run.StopWords, Run.SpaceChars, Run.IncludeChars);
    }
    SetIndexCount(uint8_t(NewCount));
    SelectPosition(*this, PhysicalIndexPos);

    const bool Text = Marked[TextIndexSlot] && HasTextIndex();
    const int32_t Used = GetPhysicalRecordsUsed();
    TWalkProgress Walk(Used, GetProgressPercent(), [this](uint16_t Percent) { DoProgress(Percent); });
    std::vector<uint8_t> Key(MaxKeySize);
    if (std::find(Marked.begin(), Marked.end(), true) != Marked.end()) {
      for (int32_t R = 1; R <= Used && Run.Continue; ++R) {
        std::exception_ptr Failure;
        uint8_t Cause = dlUnknown;
        std::string Context;
        try {
          TSlotHold Hold(*this, R);
          uint8_t* Data = Hold.Record->Data();
          if (Hold.Record->GetStatus() != RecordFree) {
            // The word keys name the record by its number, which a stored
            // record need not carry: it is given here, as a read would.
            PutRecordNo(R, Data);
            // Every rebuilt unique index first: a record one of them refuses
            // takes no key in any rebuilt index, and goes once all is asked.
            for (int32_t P = 0; P <= NewCount; ++P) {
              if (!Marked[size_t(P)]) continue;
              SelectPosition(*this, uint8_t(P));
              if (!FKeyUnique) continue;
              GetKeyValues(Data, Key.data());
              if (CheckForKeyViolation(Key.data())) RaiseKeyViolationError();
            }
            for (int32_t P = 0; P <= NewCount; ++P) {
              if (!Marked[size_t(P)]) continue;
              SelectPosition(*this, uint8_t(P));
              GetKeyValues(Data, Key.data());
              AddIndexKey(Key.data(), R);
            }
            SelectPosition(*this, PhysicalIndexPos);
            if (Text) CreateTextIndexes(Data);
          }
        } catch (const EQORVELEngineError& E) {
          Failure = std::current_exception();
          if (E.ErrorCode == QORVEL_KEYVIOL) {
            Cause = dlKeyViolation;
            Context = E.ErrorIndexName;
          }
        } catch (...) {
          Failure = std::current_exception();
        }
        SelectPosition(*this, PhysicalIndexPos);
        if (Failure) {
          // A refused record stays out of every rebuilt index until it goes;
          // one that failed otherwise stays in the table without keys there.
          if (AlterDataLost(Run, Cause, Context, Failure) && Cause == dlKeyViolation) Duplicates.push_back(R);
        }
        Walk.Passed(R);
      }
    }
    if (Run.Continue) {
      Walk.Finish();
      Removing = true;
      for (const int32_t R : Duplicates) {
        TSlotHold Hold(*this, R);
        RemoveAlterDuplicate(Hold.Record, Marked);
      }
      InternalRestoreIndex(Run.Scratch, true, Run.SuppressBackups);
    } else {
      InternalRestoreIndex(Run.Scratch, false, true);
      FreeBuffers(false, true, true);
    }
  } catch (...) {
    // Nothing but the index file has changed until the records go: it goes
    // back as it was. A removal that fails leaves the rebuilt indexes (the
    // records already removed are gone from every index) and the copy of
    // the index file beside the table.
    if (!Removing) {
      try {
        InternalRestoreIndex(Run.Scratch, false, true);
        FreeBuffers(false, true, true);
      } catch (...) {
      }
    }
    throw;
  }
}

void TDataCursor::RemoveAlterDuplicate(TRecord* Record, const std::array<bool, IndexSlotCount>& Rebuilt) {
  uint8_t* Data = Record->Data();
  std::vector<uint8_t> Key(MaxKeySize);
  for (int P = 0; P <= GetIndexCount(); ++P) {
    if (Rebuilt[size_t(P)]) continue;
    SelectPosition(*this, uint8_t(P));
    if (FKeySize == 0) continue;
    GetKeyValues(Data, Key.data());
    RemoveIndexKey(Key.data());
  }
  SelectPosition(*this, PhysicalIndexPos);
  DecTotalRecordCount();
  // A rebuilt text index never took the record's words.
  const bool Words = !Rebuilt[TextIndexSlot];
  if (GetBlobFieldCount() > 0) {
    DeleteAllBlobs(Data);
    if (Words) RemoveTextIndexes(Data);
    UpdateBlobSignatures(Data, true);
    FlushBlobBuffers();
    UpdateBlobBlocks(Data, false, true);
    FreeAllBlobs(false, true);
  } else if (Words) {
    RemoveTextIndexes(Data);
  }
  SetNextFreeRecord(Record);
  Record->SetDirty(true);
}

// -- Copy -------------------------------------------------------------------------------------------

bool TDataCursor::AlterConvertRecord(TAlterRun& Run, TDataCursor& Target, uint8_t* Source, uint8_t* Record) {
  Target.InitRecord(Record);
  std::array<uint8_t, ValueBufferSize> Value;
  std::vector<uint8_t> Bytes;
  for (uint16_t Pos = 1; Pos <= FFieldCount; ++Pos) {
    const TFieldDefinition& From = *FFieldDefinitions[Pos - 1];
    if (From.Hidden != 0) continue;
    const std::string Name = From.FieldName.Str();
    const uint16_t NewPos = Run.NewPositions[Pos - 1];
    if (NewPos == 0) {
      if (!AlterDataLost(Run, dlFieldDeletion, Name, nullptr)) return false;
      continue;
    }
    const TFieldDefinition& To = *Target.FFieldDefinitions[NewPos - 1];
    const uint8_t* In = Source + From.Offset;
    uint8_t* Out = Record + To.Offset;
    const bool FromBlob = From.DataType == QORVEL_BLOB, ToBlob = To.DataType == QORVEL_BLOB;
    if (In[0] == 0) {
      // Null stays null (a BLOB field without a value has no chain).
      if (ToBlob)
        std::memset(Out, 0, 5);
      else
        Target.PutField(NewPos, Record, nullptr, false, false);
      continue;
    }
    if (!FromBlob && !ToBlob) {
      if (From.DataType == To.DataType && From.DataSize == To.DataSize && From.DataDecimals == To.DataDecimals &&
          (To.DataType != QORVEL_STRING || To.CharCase == 0 || To.CharCase == From.CharCase)) {
        // The same stored form: flag and bytes as they are.
        std::memcpy(Out, In, size_t(To.DataSize) + 1);
        continue;
      }
      Value.fill(0);
      std::memcpy(Value.data(), In + 1, std::min<size_t>(From.DataSize, ValueBufferSize - 1));
      const TCarried Carried = ConvertValue(From, To, Value.data());
      if (Carried != TCarried::Whole && !AlterDataLost(Run, dlFieldConversion, Name, nullptr)) return false;
      // A cut text keeps what fits; a lost value leaves the new field's default.
      if (Carried != TCarried::Lost) Target.PutField(NewPos, Record, Value.data(), false, false, ValueBufferSize);
      continue;
    }
    if (!FromBlob) {
      // A value's bytes become the BLOB: text up to its end, else all of it.
      const uint8_t* Data = In + 1;
      size_t Size = From.DataSize;
      if (From.DataType == QORVEL_STRING) {
        const void* End = std::memchr(Data, 0, Size);
        if (End != nullptr) Size = size_t(static_cast<const uint8_t*>(End) - Data);
      }
      std::memset(Out, 0, 5);
      if (Size == 0) continue;
      int32_t NewSize = 0;
      Target.OpenBlob(NewPos, Record, BlobOpenWrite, false, false, NewSize, false);
      Target.PutBlob(NewPos, Record, 0, Data, int32_t(Size), false);
      continue;
    }
    const bool MemoToString = From.SubType == QORVEL_MEMO && To.DataType == QORVEL_STRING;
    if (!ToBlob && !MemoToString) {
      if (!AlterDataLost(Run, dlFieldConversion, Name, nullptr)) return false;
      continue;
    }
    int32_t Size = 0, Actual = 0;
    bool Opened = false;
    try {
      OpenBlob(Pos, Source, BlobOpenRead, false, false, Size, false);
      Opened = true;
      const int32_t Wanted = MemoToString ? std::min(Size, MemoToStringBytes) : Size;
      Bytes.assign(size_t(std::max(Wanted, 0)) + 1, 0);
      if (Wanted > 0) GetBlob(Pos, Source, 0, Bytes.data(), Wanted, Actual, false);
      FreeBlob(Pos, Source, false, false);
    } catch (...) {
      if (Opened) {
        try {
          FreeBlob(Pos, Source, false, false);
        } catch (...) {
        }
      }
      if (!AlterDataLost(Run, dlFieldConversion, Name, std::current_exception())) return false;
      continue;
    }
    if (MemoToString) {
      Bytes.resize(size_t(std::max(Actual, 0)));
      const size_t Length = std::find(Bytes.begin(), Bytes.end(), uint8_t(0)) - Bytes.begin();
      if (int32_t(Length) + 1 > To.DataSize && !AlterDataLost(Run, dlFieldConversion, Name, nullptr)) return false;
      Bytes.resize(Length);
      Bytes.push_back(0);
      Target.PutField(NewPos, Record, Bytes.data(), false, false, int32_t(Bytes.size()));
      continue;
    }
    std::memset(Out, 0, 5);
    if (Actual <= 0) continue;
    int32_t NewSize = 0;
    Target.OpenBlob(NewPos, Record, BlobOpenWrite, false, false, NewSize, false);
    Target.PutBlob(NewPos, Record, 0, Bytes.data(), Actual, false);
  }
  return true;
}

void TDataCursor::AlterCopy(TAlterRun& Run) {
  TDataDirectory* Scratch = Run.Scratch;
  TDataSession* Session = GetDataSession();
  // A new password the session does not know yet is known for the copy only.
  const bool AddedPassword = Run.Encrypted && !Session->CheckForPassword(Run.Password);
  if (AddedPassword) Session->AddPassword(Run.Password);
  struct TPasswordHold {
    TDataSession* Session;
    const std::string& Password;
    bool Added;
    ~TPasswordHold() {
      if (Added) Session->DeletePassword(Password);
    }
  } PasswordHold{Session, Run.Password, AddedPassword};

  Run.NewPositions.assign(FFieldCount, 0);
  for (uint16_t Pos = 1; Pos <= FFieldCount; ++Pos)
    for (int32_t I = 0; I < Run.FieldCount; ++I)
      if (Run.Fields[I].FieldNum == FFieldDefinitions[Pos - 1]->FieldNum) {
        Run.NewPositions[Pos - 1] = uint16_t(I + 1);
        break;
      }

  std::string NewName;
  {
    TDataCursor Target(Scratch, false);
    Target.SetTableName(Scratch->GetTempDataTableName());
    Target.SetErrorTableName(GetProperTableName());
    Target.FExclusive = true;
    Target.FAlteringStructure = true;
    NewName = Target.FTableName;
    // The secondary indexes are built once the records are in, one sorted
    // build each, instead of a key per record; a unique one asks about its
    // duplicates as it finds them, through this cursor's questions.
    std::vector<TIndexDefinition> Deferred(Run.Indexes.begin() + 1, Run.Indexes.begin() + Run.IndexCount + 1);
    std::vector<TIndexDefinition> Slots(Run.Indexes);
    for (int32_t P = 1; P <= Run.IndexCount; ++P) Slots[size_t(P)] = TIndexDefinition{};
    std::vector<TFieldDefinition> Fields(Run.Fields, Run.Fields + Run.FieldCount);
    Target.CreateTable(Run.LocaleID, Run.UserMajorVersion, Run.UserMinorVersion, Run.Encrypted, Run.Password,
                       Run.Description, Run.IndexPageSize, Run.BlobBlockSize, Run.LastAutoIncID, &Run.StopWords,
                       Run.SpaceChars, Run.IncludeChars, true, Run.FieldCount, Fields.data(), 0, Slots, true);
    try {
      // The fields take their numbers 1..N before any record: every part
      // of the write path may then find a field by its number as by its
      // place. The reopened cursor reads the renumbered definitions.
      Target.ResetFieldNumbers();
      Target.CloseCursor(false);
      Target.OpenCursor(false, false);
      for (TIndexDefinition& D : Deferred)
        for (int32_t K = 0; K < int32_t(D.KeyFieldCount) && K < int32_t(MaxKeyFields); ++K)
          for (int32_t I = 0; I < Run.FieldCount; ++I)
            if (D.KeyFields[K] == Run.Fields[I].FieldNum && D.KeyFields[K] != RecordIDFieldNum &&
                D.KeyFields[K] != RecordHashFieldNum) {
              D.KeyFields[K] = uint16_t(I + 1);
              break;
            }
      Target.FSuppressRecordIDs = true;
      Target.FSuppressTriggers = true;
      Target.SetIndexPos(PhysicalIndexPos);
      const int32_t Used = GetPhysicalRecordsUsed();
      TWalkProgress Walk(Used, GetProgressPercent(), [this](uint16_t Percent) { DoProgress(Percent); });
      std::vector<uint8_t> Source(FRecordSize), Record(Target.FRecordSize);
      SetToBegin();
      while (Run.Continue && GetNextRecord(Source.data()) == 0) {
        const int32_t Slot = FCurRecordNumber;
        if (GetRecordStatus(Source.data()) == RecordFree) continue;
        bool Carried;
        try {
          Carried = AlterConvertRecord(Run, Target, Source.data(), Record.data());
        } catch (...) {
          FreeAllBlobs(true, false);
          Target.FreeAllBlobs(true, false);
          throw;
        }
        if (Carried) {
          PutRecordID(GetRecordID(Source.data()), Record.data());
          try {
            Target.AppendRecord(Record.data(), false, true, false, false, false);
          } catch (const EQORVELEngineError& E) {
            Target.FreeAllBlobs(true, false);
            uint8_t Cause = dlUnknown;
            std::string Context;
            if (E.ErrorCode == QORVEL_KEYVIOL) {
              Cause = dlKeyViolation;
              Context = E.ErrorIndexName;
            } else if (E.ErrorCode == QORVEL_MINVALERR || E.ErrorCode == QORVEL_MAXVALERR ||
                       E.ErrorCode == QORVEL_REQDERR) {
              Cause = dlValidityCheckFail;
              Context = E.ErrorFieldName;
            }
            AlterDataLost(Run, Cause, Context, std::current_exception());
          }
        }
        FreeAllBlobs(true, false);
        Target.FreeAllBlobs(true, false);
        Walk.Passed(Slot);
      }
      if (Run.Continue) {
        // In index order the builds need no bitmap of the live records.
        Target.SetIndexPos(0);
        struct TAsk {
          TDataCursor* Source;
          TAlterRun* Run;
        } Ask{this, &Run};
        Target.SetDataLostCallback(&Ask, [](void* Data, uint8_t Cause, const std::string& Context, bool& Continue,
                                            bool& StopAsking) {
          auto* A = static_cast<TAsk*>(Data);
          // A failed step is asked about while its error is being handled.
          Continue = A->Source->AlterDataLost(*A->Run, Cause, Context, std::current_exception());
          StopAsking = A->Run->StopAsking;
        });
        for (TIndexDefinition& D : Deferred) {
          Target.AddSecondaryIndex(D, false, false, false);
          if (!Run.Continue) break;
        }
      }
      if (Run.Continue) {
        if (Target.GetLastAutoIncID() < Run.LastAutoIncID) Target.SetLastAutoIncID(Run.LastAutoIncID);
        Target.SetLastRecordID(GetLastRecordID());
        Walk.Finish();
      }
      Target.CloseCursor(false);
    } catch (...) {
      try {
        if (Target.FIsOpen) Target.CloseCursor(false);
      } catch (...) {
      }
      try {
        Scratch->DeleteDataTable(NewName);
      } catch (...) {
      }
      throw;
    }
    if (!Run.Continue) {
      Scratch->DeleteDataTable(NewName);
      CloseCursor(false);
      return;
    }
  }
  CloseCursor(false);
  // The old files keep their names until the new ones are complete and
  // synced beside them; an in-memory table keeps no backups.
  try {
    const TTableFiles Old = ExistingTableFiles(*FDataDirectory, FTableName, false);
    TTableFiles Target = TableFilePaths(*FDataDirectory, FTableName, false);
    for (size_t I = 0; I < 3; ++I)
      if (!Old[I].empty()) Target[I] = Old[I];
    const TTableFiles Backups = TableFilePaths(*FDataDirectory, FTableName, true);
    const bool KeepBackups = !Run.SuppressBackups && !FDataDirectory->GetInMemory();
    const TTableFileMove Move{DataEngine(), FDataDirectory->GetInMemory(), FDataDirectory->GetDirectory(),
                              GetProperDataDirectoryName(), GetProperTableName()};
    ReplaceTableFiles(Move, ExistingTableFiles(*Scratch, NewName, false), Old, Target,
                      KeepBackups ? &Backups : nullptr);
  } catch (...) {
    // The new table stays of no use: the old one is whole under its name.
    try {
      Scratch->DeleteDataTable(NewName);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace qorvel
