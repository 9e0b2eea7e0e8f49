// The two guards of a table's headers. The check runs at every open and
// raises at the first inconsistency of the data, index or BLOB header with
// its definitions and its file; the repair runs the same tests as the first
// step of a table verification or repair, logs one line per finding through
// the cursor, fixes what it can (repair mode only) and answers true when it
// found nothing.
//
// Verify mode works on copies: the definitions that a damaged header yields
// (sizes recomputed from a broken length, say) never reach the working
// definitions that the record walk after it reads.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "foundation/textutils.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/fieldhelpers.h"
#include "storage/indexfile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

namespace {

constexpr size_t MaxNameLength = 60;
constexpr int32_t RecordHeaderLength = sizeof(TRecordHeader);
constexpr int32_t TextIndexKeySize = 68;
constexpr uint8_t TextIndexCompression = 3;
const char* const TextIndexName = "Sys Text";

// The findings of one repair: each line goes to the cursor's log, in repair
// mode with the ending that says what became of it.
class TFindings {
public:
  TFindings(TCacheClient* DataCursor, bool VerifyOnly) : FDataCursor(DataCursor), FVerifyOnly(VerifyOnly) {}

  void Report(const std::string& Line, const std::string& RepairEnding = ", error fixed") {
    FFound = true;
    if (FDataCursor != nullptr) FDataCursor->DoLog(FVerifyOnly ? Line : Line + RepairEnding);
  }
  // A line of its own after a fix, in repair mode only: what the fix chose
  // when the plain fix would not do.
  void Tell(const std::string& Line) {
    if (FDataCursor != nullptr && !FVerifyOnly) FDataCursor->DoLog(Line);
  }
  bool Found() const { return FFound; }
  bool Repair() const { return !FVerifyOnly; }

private:
  TCacheClient* FDataCursor;
  bool FVerifyOnly;
  bool FFound = false;
};

std::string CutName(const std::string& Name, size_t Length = MaxNameLength) {
  return Name.size() > Length ? Name.substr(0, Length) : Name;
}

// Names compare trimmed and without regard to case.
std::string NameKey(const std::string& Name) { return UpperName(TrimBlanks(Name)); }

// The current names of a table's fields or indexes, by key, so that a
// duplicate test and a rename each cost one lookup.
class TNameSet {
public:
  void Add(const std::string& Name) { ++FCounts[NameKey(Name)]; }
  void Remove(const std::string& Name) {
    auto It = FCounts.find(NameKey(Name));
    if (It != FCounts.end() && --It->second == 0) FCounts.erase(It);
  }
  // Names equal to Name other than Own (the current name of the one asking).
  int Others(const std::string& Name, const std::string& Own) const {
    const std::string Key = NameKey(Name);
    auto It = FCounts.find(Key);
    const int Count = It != FCounts.end() ? It->second : 0;
    return Count - (NameKey(Own) == Key ? 1 : 0);
  }
  // Base cut to 60 characters when no other name equals it; else the first
  // of Base + "_2", "_3", ... (cut so that the number stays) that is free.
  // Each taken candidate is another name, so this ends within Count + 1 tries.
  std::string Unique(const std::string& Base, const std::string& Own) const {
    std::string Candidate = CutName(Base);
    for (int N = 2; Others(Candidate, Own) > 0; ++N) {
      const std::string Suffix = "_" + std::to_string(N);
      Candidate = CutName(Base, MaxNameLength - Suffix.size()) + Suffix;
    }
    return Candidate;
  }

private:
  std::unordered_map<std::string, int> FCounts;
};

// Strings, bytes and variable bytes declare their length.
bool HasDeclaredLength(const TFieldDefinition& Field) {
  return Field.DataType == QORVEL_STRING || Field.DataType == QORVEL_BYTES || Field.DataType == QORVEL_VARBYTES;
}

int32_t MaxDeclaredLength(const TFieldDefinition& Field) {
  return Field.DataType == QORVEL_STRING && Field.SubType == QORVEL_WIDECHAR ? 256 : 512;
}

int64_t RoundedRecordLength(int64_t RunningOffset) { return (RunningOffset + 7) / 8 * 8; }

// Sets the end of a table file at Size; flushed when the session forces
// buffer flushing.
void CutFile(TBufferedFile& File, TCacheTable* Table, int64_t Size) {
  File.WriteAt(Size, nullptr, 0);
  if (Table != nullptr && Table->GetForceBufferFlush()) File.Flush();
}

}  // namespace

// -- Data file ------------------------------------------------------------------------

void TDataFile::CheckHeader() {
  if (FHeader.LocaleID != 0 && !OSValidLocale(static_cast<uint32_t>(FHeader.LocaleID.Get())))
    RaiseTableError(QORVEL_CANNOTLOADLDDRV);
  const int32_t Count = FHeader.FieldCount;
  if (Count > MaxFieldCount) RaiseTableError(QORVEL_HEADERCORRUPT);
  TNameSet Names;
  std::unordered_map<uint16_t, int> Numbers;
  for (int32_t P = 0; P < Count; ++P) {
    if (!FFieldDefinitions[P]) RaiseTableError(QORVEL_HEADERCORRUPT);
    Names.Add(FFieldDefinitions[P]->FieldName.Str());
    ++Numbers[FFieldDefinitions[P]->FieldNum];
  }
  int64_t Running = RecordHeaderLength;
  for (int32_t P = 1; P <= Count; ++P) {
    TFieldDefinition& Field = *FFieldDefinitions[P - 1];
    NoteFieldDefinitionChange();
    UpdateFieldSize(Field);
    UpdateFieldDecimals(Field);
    const std::string Name = Field.FieldName.Str();
    const bool Sound =
        !Name.empty() && IsAlpha(static_cast<unsigned char>(Name[0])) && Field.FieldName.Len <= MaxNameLength &&
        Numbers[Field.FieldNum] == 1 && Names.Others(Name, Name) == 0 && Field.DataType != 0 &&
        (HasDeclaredLength(Field) ? Field.Length <= MaxDeclaredLength(Field) : Field.Length == 0) &&
        VerifyBasicExpression(Field.Default.Str(), Field.DataType) &&
        VerifyBasicExpression(Field.Minimum.Str(), Field.DataType) &&
        VerifyBasicExpression(Field.Maximum.Str(), Field.DataType) &&
        (Field.Decimals == 0 || Field.DataType == QORVEL_BCD) && Field.Offset == Running && Field.FieldNum == P;
    if (!Sound) RaiseTableError(QORVEL_HEADERCORRUPT);
    Running += Field.DataSize + 1;
  }
  const int64_t RecordLength = FHeader.RecordLength;
  if (RecordLength != RoundedRecordLength(Running)) RaiseTableError(QORVEL_HEADERCORRUPT);
  const int64_t FileSize = GetSize();
  const int64_t HeaderSize = DataHeaderSize + int64_t{FieldDefinitionSize} * Count;
  if (FileSize > HeaderSize && (FileSize - HeaderSize) % RecordLength != 0) RaiseTableError(QORVEL_HEADERCORRUPT);
  const int64_t Records = FileSize > HeaderSize ? (FileSize - HeaderSize) / RecordLength : 0;
  if (FHeader.NextEndingRecord != Records + 1) RaiseTableError(QORVEL_HEADERCORRUPT);
  if (FHeader.NextFreeRecord < 0 || FHeader.NextFreeRecord > Records) RaiseTableError(QORVEL_HEADERCORRUPT);
}

bool TDataFile::RepairHeader(TCacheClient* DataCursor, bool VerifyOnly) {
  TFindings Findings(DataCursor, VerifyOnly);
  TDataHeader Header = FHeader;
  const int32_t Count = std::min<int32_t>(Header.FieldCount, MaxFieldCount);
  std::vector<TFieldDefinition> Fields(static_cast<size_t>(Count));
  TNameSet Names;
  for (int32_t P = 0; P < Count; ++P) {
    if (FFieldDefinitions[P]) Fields[P] = *FFieldDefinitions[P];
    Names.Add(Fields[P].FieldName.Str());
  }
  // A new name for a field: unique among the current names; a line of its
  // own tells which name was used when it is not the plain fix.
  auto Rename = [&](TFieldDefinition& Field, const std::string& Base, const std::string& Line, bool AlwaysName) {
    const std::string Old = Field.FieldName.Str();
    const std::string New = Names.Unique(Base, Old);
    Findings.Report(Line);
    if (AlwaysName || New != CutName(Base))
      Findings.Tell("Field # " + std::to_string(Field.FieldNum) + " renamed to " + New);
    if (!Findings.Repair()) return;
    Names.Remove(Old);
    Field.FieldName = New;
    Names.Add(New);
  };

  int64_t Running = RecordHeaderLength;
  for (int32_t P = 1; P <= Count; ++P) {
    TFieldDefinition& Field = Fields[P - 1];
    UpdateFieldSize(Field);
    UpdateFieldDecimals(Field);
    const std::string AsRead = Field.FieldName.Str();
    const bool TooLong = Field.FieldName.Len > MaxNameLength;
    const std::string Number = std::to_string(Field.FieldNum);
    auto Name = [&] { return Field.FieldName.Str(); };

    if (AsRead.empty())
      Rename(Field, "Repaired_Fld" + Number, "Invalid field name (blank) for field # " + Number + " in table header",
             false);
    if (!AsRead.empty()) {
      // An empty name has no first character to test; it was renamed above.
      if (!IsAlpha(static_cast<unsigned char>(UpperName(AsRead)[0])))
        Rename(Field, "_" + Name(),
               "Invalid field name (first character) for field " + Name() + " in table header", false);
      if (TooLong) {
        Findings.Report("Invalid field name (too long) for field " + Name() + " in table header");
        if (Findings.Repair()) Field.FieldName = CutName(Name());
      }
      // A number in front of the name would make a name that the check
      // refuses (it must start with a letter or "_").
      if (Names.Others(AsRead, Name()) > 0)
        Rename(Field, "_" + Number + Name(), "Invalid field name (duplicate) for field " + Name() + " in table header",
               true);
    }
    if (Field.DataType == 0)
      Findings.Report("Invalid field data type (Unknown) for field " + Name() + " in table header",
                      ", error cannot be fixed");
    if (HasDeclaredLength(Field)) {
      const int32_t Max = MaxDeclaredLength(Field);
      if (Field.Length > Max) {
        Findings.Report("Invalid field length for field " + Name() + " in table header (" +
                        std::to_string(Field.Length) + ")");
        if (Findings.Repair()) {
          Field.Length = static_cast<uint16_t>(Max);
          UpdateFieldSize(Field);
        }
      }
      if (Field.Length == 0)
        Findings.Report("Invalid field length for field " + Name() + " in table header (0)",
                        ", error cannot be fixed");
    } else if (Field.Length != 0) {
      Findings.Report("Invalid field length for field " + Name() + " in table header");
      if (Findings.Repair()) Field.Length = 0;
    }
    struct {
      TShortString<100>& Text;
      const char* What;
    } Constants[] = {{Field.Default, "default"}, {Field.Minimum, "minimum"}, {Field.Maximum, "maximum"}};
    for (auto& Constant : Constants)
      if (!VerifyBasicExpression(Constant.Text.Str(), Field.DataType)) {
        Findings.Report(std::string("Invalid ") + Constant.What + " value for field " + Name() + " in table header");
        if (Findings.Repair()) Constant.Text = "";
      }
    if (Field.Decimals != 0 && Field.DataType != QORVEL_BCD) {
      Findings.Report("Invalid field decimals for field " + Name() + " in table header");
      if (Findings.Repair()) {
        Field.Decimals = 0;
        UpdateFieldDecimals(Field);
      }
    }
    if (Field.Offset != Running) {
      // Past 16 bits the offset cannot be stored: the fields do not fit any
      // record the table can have.
      const bool Storable = Running <= MaxRecordLength;
      Findings.Report("Invalid field offset for field " + Name() + " in table header",
                      Storable ? ", error fixed" : ", error cannot be fixed");
      if (Findings.Repair() && Storable) Field.Offset = static_cast<uint16_t>(Running);
    }
    Running += Field.DataSize + 1;
    if (Field.FieldNum != P) {
      Findings.Report("Invalid field number for field " + Name() + " in table header");
      if (Findings.Repair()) Field.FieldNum = static_cast<uint16_t>(P);
    }
  }

  const int64_t Rounded = RoundedRecordLength(Running);
  if (Header.RecordLength != Rounded) {
    const bool Storable = Rounded <= MaxRecordLength;
    Findings.Report("Invalid physical record length in table header",
                    Storable ? ", error fixed" : ", error cannot be fixed");
    if (Findings.Repair() && Storable) Header.RecordLength = static_cast<uint16_t>(Rounded);
  }
  // A stored length of 0 that verify mode left: the records are measured by
  // the length the fields ask for.
  const int64_t RecordLength = Header.RecordLength != 0 ? int64_t{Header.RecordLength} : Rounded;
  const int64_t HeaderSize = DataHeaderSize + int64_t{FieldDefinitionSize} * Header.FieldCount;
  int64_t FileSize = GetSize();
  if (FileSize > HeaderSize && (FileSize - HeaderSize) % RecordLength != 0) {
    Findings.Report("Physical records not aligned on even record size boundaries");
    if (Findings.Repair()) {
      CutFile(*this, FDataTable, HeaderSize + (FileSize - HeaderSize) / RecordLength * RecordLength);
      FileSize = GetSize();
    }
  }
  const int64_t Records = FileSize > HeaderSize ? (FileSize - HeaderSize) / RecordLength : 0;
  if (Header.NextEndingRecord != Records + 1) {
    Findings.Report("Physical record count not correct");
    if (Findings.Repair()) Header.NextEndingRecord = static_cast<int32_t>(Records + 1);
  }
  if (Header.NextFreeRecord < 0 || Header.NextFreeRecord > Records) {
    Findings.Report("Invalid next free record pointer");
    if (Findings.Repair()) Header.NextFreeRecord = 0;
  }
  const auto BlobFields =
      std::count_if(Fields.begin(), Fields.end(), [](const TFieldDefinition& F) { return F.DataType == QORVEL_BLOB; });
  if (Header.BlobFieldCount != BlobFields) {
    Findings.Report("Invalid BLOB field count in table header");
    if (Findings.Repair()) Header.BlobFieldCount = static_cast<uint16_t>(BlobFields);
  }

  if (Findings.Repair()) {
    // The table repair rebuilds the free-record chain while it walks the
    // records.
    Header.VersionNum = TableVersionNum;
    Header.NextFreeRecord = 0;
    Header.IsDirty = 1;
    FHeader = Header;
    for (int32_t P = 0; P < Count; ++P) {
      if (!FFieldDefinitions[P]) FFieldDefinitions[P] = std::make_unique<TFieldDefinition>();
      *FFieldDefinitions[P] = Fields[P];
    }
    NoteFieldDefinitionChange();
    FFieldsAreDirty = true;
  }
  return !Findings.Found();
}

// -- Index file -----------------------------------------------------------------------

namespace {

// What a key field entry is: the end of the list, a gap (0 before a
// non-zero entry), a pseudo field, or a field position to look up.
enum class TKeyEntry { End, Gap, Entry };

TKeyEntry ClassifyKeyEntry(const TIndexDefinition& Slot, int Pos) {
  if (Slot.KeyFields[Pos] != 0) return TKeyEntry::Entry;
  if (Pos == MaxKeyFields - 1 || Slot.KeyFields[Pos + 1] == 0) return TKeyEntry::End;
  return TKeyEntry::Gap;
}

// The entries after Pos move down by one; the last becomes 0. The
// descending flags go with their fields.
void RemoveKeyField(TIndexDefinition& Slot, int Pos) {
  for (int I = Pos; I < MaxKeyFields - 1; ++I) {
    Slot.KeyFields[I] = Slot.KeyFields[I + 1];
    Slot.KeyDescendingFields[I] = Slot.KeyDescendingFields[I + 1];
  }
  Slot.KeyFields[MaxKeyFields - 1] = 0;
  Slot.KeyDescendingFields[MaxKeyFields - 1] = 0;
}

bool IsTextIndexable(const TFieldDefinition& Field) {
  return Field.DataType == QORVEL_STRING || (Field.DataType == QORVEL_BLOB && Field.SubType == QORVEL_MEMO);
}

}  // namespace

void TIndexFile::CheckHeader() {
  if (!CheckPageNumber(FHeader.NextFreePage)) RaiseTableError(QORVEL_HEADERCORRUPT);
  const int32_t FieldCount = FDataFile.GetFieldCount();
  const int32_t PageLimit = (GetIndexPageSize() - PageHeaderSize) / 3;
  const int Last = FHeader.IndexCount;
  if (Last > MaxSecondaryIndexes) RaiseTableError(QORVEL_HEADERCORRUPT);
  TNameSet Names;
  for (int S = 1; S <= Last; ++S) Names.Add(FIndexDefinitions[S].IndexName.Str());

  // The key fields in order: a gap fails; each entry is a pseudo field or a
  // stored field that Accept takes, and adds to the key size.
  auto WalkKeyFields = [&](const TIndexDefinition& Slot, auto Accept) {
    int64_t Size = 0;
    for (int J = 0; J < MaxKeyFields; ++J) {
      const TKeyEntry Kind = ClassifyKeyEntry(Slot, J);
      if (Kind == TKeyEntry::End) break;
      if (Kind == TKeyEntry::Gap) RaiseTableError(QORVEL_HEADERCORRUPT);
      const uint16_t Number = Slot.KeyFields[J];
      TFieldDefinition* Field =
          Number == RecordIDFieldNum || Number == RecordHashFieldNum || (Number >= 1 && Number <= FieldCount)
              ? FDataFile.GetFieldDefinitionByPos(Number)
              : nullptr;
      if (Field == nullptr || !Accept(Number, *Field)) RaiseTableError(QORVEL_HEADERCORRUPT);
      Size += Number == RecordIDFieldNum ? 5 : Number == RecordHashFieldNum ? 17 : 1 + GetIndexedSize(*Field);
    }
    return Size;
  };

  for (int S = 0; S <= Last; ++S) {
    const TIndexDefinition& Slot = FIndexDefinitions[S];
    const std::string Name = Slot.IndexName.Str();
    if (S > 0) {
      if (Name.empty() || !IsAlpha(static_cast<unsigned char>(Name[0])) || Slot.IndexName.Len > MaxNameLength ||
          Names.Others(Name, Name) > 0)
        RaiseTableError(QORVEL_HEADERCORRUPT);
    } else if (!Name.empty() || Slot.KeyUnique == 0 || Slot.KeyFields[0] == 0) {
      RaiseTableError(QORVEL_HEADERCORRUPT);
    }
    if (Slot.KeyFieldCount == 0 || Slot.KeyFieldCount > MaxKeyFields) RaiseTableError(QORVEL_HEADERCORRUPT);
    const int64_t Size = WalkKeyFields(Slot, [](uint16_t Number, const TFieldDefinition& Field) {
      return Number == RecordIDFieldNum || Number == RecordHashFieldNum || Field.DataType != QORVEL_BLOB;
    });
    if (Size == 0 || Size > MaxKeySize || Size > PageLimit) RaiseTableError(QORVEL_HEADERCORRUPT);
    if (!CheckPageNumber(FHeader.RootPages[S]) || !CheckPageNumber(FHeader.DataRootPages[S]))
      RaiseTableError(QORVEL_HEADERCORRUPT);
  }

  const TIndexDefinition& Text = FIndexDefinitions[TextIndexSlot];
  if (Text.KeyFieldCount > MaxKeyFields || !SameName(Text.IndexName.Str(), TextIndexName) ||
      Text.KeySize != TextIndexKeySize || Text.KeyCompressionType != TextIndexCompression || Text.NoKeyStatistics == 0)
    RaiseTableError(QORVEL_HEADERCORRUPT);
  WalkKeyFields(Text, [](uint16_t Number, const TFieldDefinition& Field) {
    return Number != RecordIDFieldNum && Number != RecordHashFieldNum && IsTextIndexable(Field);
  });
  if (!CheckPageNumber(FHeader.RootPages[TextIndexSlot]) || !CheckPageNumber(FHeader.DataRootPages[TextIndexSlot]))
    RaiseTableError(QORVEL_HEADERCORRUPT);
}

bool TIndexFile::RepairHeader(TCacheClient* DataCursor, bool VerifyOnly) {
  TFindings Findings(DataCursor, VerifyOnly);
  const int32_t FieldCount = FDataFile.GetFieldCount();
  const int64_t PageLimit = (GetIndexPageSize() - PageHeaderSize) / 3;
  std::array<TIndexDefinition, IndexSlotCount> Slots = FIndexDefinitions;
  const int Last = std::min<int>(FHeader.IndexCount, MaxSecondaryIndexes);

  if (!CheckPageNumber(FHeader.NextFreePage)) Findings.Report("Invalid free index page pointer");

  TNameSet Names;
  for (int S = 1; S <= Last; ++S) Names.Add(Slots[S].IndexName.Str());
  auto Rename = [&](TIndexDefinition& Slot, const std::string& Base, const std::string& Line) {
    const std::string Old = Slot.IndexName.Str();
    const std::string New = Names.Unique(Base, Old);
    Findings.Report(Line);
    if (New != CutName(Base)) Findings.Tell("Index " + Old + " renamed to " + New);
    if (!Findings.Repair()) return;
    Names.Remove(Old);
    Slot.IndexName = New;
    Names.Add(New);
  };

  // The key fields as in the check. A bad entry is logged; the repair
  // removes it and looks at the same position again, the verification goes
  // on with the next one. Answers the number of entries before the end and
  // the key size they make.
  auto WalkKeyFields = [&](TIndexDefinition& Slot, bool TextIndex, int64_t& Size) {
    const std::string Name = Slot.IndexName.Str();
    Size = 0;
    int J = 0;
    while (J < MaxKeyFields) {
      const TKeyEntry Kind = ClassifyKeyEntry(Slot, J);
      if (Kind == TKeyEntry::End) break;
      const uint16_t Number = Slot.KeyFields[J];
      const bool Pseudo = Number == RecordIDFieldNum || Number == RecordHashFieldNum;
      TFieldDefinition* Field = Kind == TKeyEntry::Entry && (Pseudo || (Number >= 1 && Number <= FieldCount))
                                    ? FDataFile.GetFieldDefinitionByPos(Number)
                                    : nullptr;
      std::string Line;
      if (Field == nullptr) {
        Line = "Invalid field number " + std::to_string(Number) + " in index " + Name;
      } else if (TextIndex && (Pseudo || !IsTextIndexable(*Field))) {
        Line = "Invalid field type " +
               NativeDataTypeToSQLString(Field->DataType, Field->SubType, Field->DataSize, Field->DataDecimals) +
               " in index " + Name;
      }
      if (Line.empty()) {
        Size += Number == RecordIDFieldNum ? 5 : Number == RecordHashFieldNum ? 17 : 1 + GetIndexedSize(*Field);
        ++J;
        continue;
      }
      Findings.Report(Line, ", error fixed and field removed from index");
      if (Findings.Repair()) RemoveKeyField(Slot, J);
      else ++J;
    }
    return J;
  };

  auto CheckCountAndPages = [&](TIndexDefinition& Slot, int S, int Walked) {
    const std::string Name = Slot.IndexName.Str();
    if (Slot.KeyFieldCount != Walked) {
      Findings.Report("Invalid key field count of " + std::to_string(Slot.KeyFieldCount) + " for index " + Name);
      if (Findings.Repair()) Slot.KeyFieldCount = static_cast<uint8_t>(Walked);
    }
    // The page pointers are left to the index rebuild that a false answer
    // brings about.
    if (!CheckPageNumber(FHeader.RootPages[S])) Findings.Report("Invalid root page pointer for index " + Name);
    if (!CheckPageNumber(FHeader.DataRootPages[S])) Findings.Report("Invalid data root page pointer for index " + Name);
  };

  for (int S = 0; S <= Last; ++S) {
    TIndexDefinition& Slot = Slots[S];
    Slot.RemoveIndex = 0;
    if (S > 0) {
      // The first character is that of the stored name, as the check reads
      // it: a name with a leading blank would pass a trimmed test and still
      // fail every open.
      const std::string AsRead = Slot.IndexName.Str();
      const std::string Upper = UpperName(AsRead);
      const bool TooLong = Slot.IndexName.Len > MaxNameLength;
      if (Upper.empty() || !IsAlpha(static_cast<unsigned char>(Upper[0])))
        Rename(Slot, "_" + AsRead, "Invalid index name for index " + AsRead);
      if (TooLong) {
        Findings.Report("Invalid index name (too long) for index " + Slot.IndexName.Str());
        if (Findings.Repair()) Slot.IndexName = CutName(Slot.IndexName.Str());
      }
      if (Names.Others(AsRead, Slot.IndexName.Str()) > 0)
        Rename(Slot, "_" + Slot.IndexName.Str(), "Duplicate index name for index " + Slot.IndexName.Str());
    } else if (!Slot.IndexName.Empty() || Slot.KeyUnique == 0 || Slot.KeyFields[0] == 0) {
      Findings.Report("Invalid primary index definition");
      if (Findings.Repair()) {
        const bool NoKeyFields = Slot.KeyFields[0] == 0;
        Slot.IndexName = "";
        Slot.KeyUnique = 1;
        if (NoKeyFields) {
          const uint8_t NoKeyStatistics = Slot.NoKeyStatistics;
          Slot = AutoPrimaryIndex();
          Slot.NoKeyStatistics = NoKeyStatistics;
        }
      }
    }
    const std::string Name = Slot.IndexName.Str();
    int64_t Size = 0;
    const int Walked = WalkKeyFields(Slot, false, Size);
    if (Size == 0 || Size > MaxKeySize || Size > PageLimit) {
      Findings.Report("Invalid key size of " + std::to_string(Size) + " for index " + Name,
                      ", error fixed and index removed");
      if (Findings.Repair()) Slot.RemoveIndex = 1;
    }
    if (Slot.RemoveIndex == 0) {
      const int64_t Expected = Size + (Slot.KeyUnique != 0 ? 0 : 4);
      if (Slot.KeySize != Expected) {
        Findings.Report("Invalid key size of " + std::to_string(Slot.KeySize) + " for index " + Name);
        if (Findings.Repair()) Slot.KeySize = static_cast<uint16_t>(Expected);
      }
    }
    CheckCountAndPages(Slot, S, Walked);
  }

  TIndexDefinition& Text = Slots[TextIndexSlot];
  if (!SameName(Text.IndexName.Str(), TextIndexName) || Text.KeySize != TextIndexKeySize ||
      Text.KeyCompressionType != TextIndexCompression || Text.NoKeyStatistics == 0) {
    Findings.Report("Invalid index definition for index " + Text.IndexName.Str());
    if (Findings.Repair()) {
      Text.IndexName = TextIndexName;
      Text.KeySize = TextIndexKeySize;
      Text.KeyCompressionType = TextIndexCompression;
      Text.NoKeyStatistics = 1;
    }
  }
  int64_t TextSize = 0;
  const int TextWalked = WalkKeyFields(Text, true, TextSize);
  CheckCountAndPages(Text, TextIndexSlot, TextWalked);

  if (Findings.Repair()) {
    FIndexDefinitions = Slots;
    for (int S = Last; S >= 0; --S) {
      if (FIndexDefinitions[S].RemoveIndex == 0) continue;
      // A removed primary index becomes the automatic one, also when its
      // first key field already was RecordID.
      if (S == 0 && GetAutoPrimaryIndex()) {
        FHeader.RootPages[0] = 0;
        FIndexDefinitions[0] = AutoPrimaryIndex();
      }
      DeleteIndex(S, true);
    }
    FHeader.VersionNum = TableVersionNum;
    FHeader.IsDirty = 1;
    FIndexesAreDirty = true;
  }
  return !Findings.Found();
}

// -- BLOB file ------------------------------------------------------------------------

void TBlobFile::CheckHeader() {
  if (!CheckBlockNumber(FHeader.NextFreeBlock)) RaiseTableError(QORVEL_HEADERCORRUPT);
}

bool TBlobFile::RepairHeader(TCacheClient* DataCursor, bool VerifyOnly) {
  TFindings Findings(DataCursor, VerifyOnly);
  const int64_t BlockSize = GetBlobBlockSize();
  // Without a valid block size the file cannot be measured in blocks (the
  // reads of its blocks refuse it as damage).
  if (BlockSize >= MinBlobBlockSize && BlockSize <= MaxBlobBlockSize) {
    int64_t FileSize = GetSize();
    if (FileSize > BlobHeaderSize && (FileSize - BlobHeaderSize) % BlockSize != 0) {
      Findings.Report("BLOB blocks not aligned on even block size boundaries");
      if (Findings.Repair()) {
        CutFile(*this, FDataTable, BlobHeaderSize + (FileSize - BlobHeaderSize) / BlockSize * BlockSize);
        FileSize = GetSize();
      }
    }
    const int64_t Blocks = FileSize > BlobHeaderSize ? (FileSize - BlobHeaderSize) / BlockSize : 0;
    if (FHeader.NextEndingBlock != Blocks + 1) {
      Findings.Report("Physical BLOB block count not correct");
      if (Findings.Repair()) FHeader.NextEndingBlock = static_cast<int32_t>(Blocks + 1);
    }
  }
  if (!CheckBlockNumber(FHeader.NextFreeBlock)) {
    Findings.Report("Invalid free BLOB block pointer in header");
    if (Findings.Repair()) FHeader.NextFreeBlock = 0;
  }
  if (Findings.Repair()) {
    FHeader.VersionNum = TableVersionNum;
    FHeader.IsDirty = 1;
  }
  return !Findings.Found();
}

}  // namespace qorvel
