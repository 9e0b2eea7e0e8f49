// The host framework's dataset: a provider-neutral model of a set of
// records seen through a ring of record buffers. The provider (a subclass)
// lays out the buffers, fetches records into them, positions its cursor on
// a buffer's bookmark and stores edited buffers; this class keeps the
// states, the ring (which buffers hold which rows, where the cursor is),
// calculated fields, the editing protocol, bookmarks and the events, and
// tells its data sources about every change.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/classes.h"
#include "host/component.h"
#include "host/fields.h"
#include "host/sysutils.h"
#include "host/variant.h"

namespace qorvel {

class TDataSource;

inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SNotEditing = "Dataset is not in edit or insert mode";
inline constexpr const char* SRecordNotFound = "Record not found";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SNotIndexField = "Field '%s' is not in the current index";
inline constexpr const char* SFieldIndexError = "Field index out of range";
inline constexpr const char* SCircularDataLink = "Circular datalinks are not allowed";

enum class TDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue,
  dsCurValue, dsBlockRead, dsInternalCalc, dsOpening
};
enum class TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum class TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
// Stored as the byte of a record buffer's bookmark flag.
enum TBookmarkFlag : uint8_t { bfCurrent = 0, bfBOF = 1, bfEOF = 2, bfInserted = 3 };
enum class TDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord,
  deUpdateState, deCheckBrowseMode, dePropertyChange, deFieldListChange, deFocusControl
};
enum class TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

// Locate options and filter options (bit sets).
inline constexpr uint8_t loCaseInsensitive = 1 << 0;
inline constexpr uint8_t loPartialKey = 1 << 1;
inline constexpr uint8_t foCaseInsensitive = 1 << 0;
inline constexpr uint8_t foNoPartialCompare = 1 << 1;

// The provider interface: what a data provider that resolves a client's
// changes asks of a dataset.
enum class TUpdateKind : uint8_t { ukModify, ukInsert, ukDelete };
enum class TUpdateAction : uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
inline constexpr uint8_t pfInUpdate = 1 << 0;
inline constexpr uint8_t pfInWhere = 1 << 1;
inline constexpr uint8_t pfInKey = 1 << 2;
inline constexpr uint8_t pfHidden = 1 << 3;
inline constexpr const char* SRecordChanged = "Record not found or changed by another user";

// One parameter a provider hands over: a name (empty for one that counts
// by position), its type and value.
struct QORVEL_API TPSParam {
  std::string Name;
  TFieldType DataType = ftUnknown;
  Variant Value;
};
using TPSParams = std::vector<TPSParam>;

// A change a provider could not apply: the message, where it happened,
// the data store's error code, the code of the error before it and the
// exception that caused it.
class QORVEL_API EUpdateError : public EDatabaseError {
public:
  EUpdateError(std::string Message, std::string Context, int32_t ErrorCode, int32_t PreviousError,
               std::exception_ptr OriginalException)
      : EDatabaseError(std::move(Message)), FContext(std::move(Context)), FErrorCode(ErrorCode),
        FPreviousError(PreviousError), FOriginalException(std::move(OriginalException)) {}
  const std::string& Context() const { return FContext; }
  int32_t ErrorCode() const { return FErrorCode; }
  int32_t PreviousError() const { return FPreviousError; }
  const std::exception_ptr& OriginalException() const { return FOriginalException; }

private:
  std::string FContext;
  int32_t FErrorCode;
  int32_t FPreviousError;
  std::exception_ptr FOriginalException;
};

using TRecordBuffer = uint8_t*;
using TBookmark = std::vector<uint8_t>;

// One field a dataset presents (the definition collections of host/definitions.h
// are the component-level form).
struct QORVEL_API TDataSetFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  uint16_t Size = 0;
  int32_t FieldNo = 0;
  bool Required = false;
  int32_t DataSize = 0;  // bytes of the native value, as the provider lays it out
};

class QORVEL_API TDataSet : public TComponent {
public:
  using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& Accept)>;

  explicit TDataSet(TComponent* Owner = nullptr);
  ~TDataSet() override;
  std::string ClassName() const override { return "TDataSet"; }

  // Opening and closing.
  bool Active() const { return FState != TDataSetState::dsInactive; }
  void SetActive(bool Value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return FState; }

  // Fields.
  std::vector<TDataSetFieldDef>& FieldDefs() { return FFieldDefs; }
  const std::vector<TField*>& Fields() const { return FFields; }
  int FieldCount() const { return int(FFields.size()); }
  TField* FindField(const std::string& Name) const;
  // Raises "Field '%s' not found".
  TField* FieldByName(const std::string& Name) const;
  TField* FieldByNumber(int32_t FieldNo) const;
  // Used by TField::SetDataSet.
  void AddField(TField* Field);
  void RemoveField(TField* Field);
  int32_t CalcFieldsSize() const { return FCalcFieldsSize; }

  // Navigation.
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int32_t MoveBy(int32_t Distance);
  bool Eof() const { return FEOF; }
  bool Bof() const { return FBOF; }
  bool IsEmpty() const { return Active() && FRecordCount == 0 && FState != TDataSetState::dsInsert; }
  virtual int32_t RecordCount();
  int32_t RecNo() { return GetRecNo(); }
  void SetRecNo(int32_t Value) { SetRecNoValue(Value); }

  // Editing.
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void Refresh();
  void CheckBrowseMode();
  bool Modified() const { return FModified; }
  void SetModified(bool Value) { FModified = Value; }
  bool CanModify() { return GetCanModify(); }

  // Bookmarks.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& Bookmark);
  virtual int32_t CompareBookmarks(const TBookmark* /*Bookmark1*/, const TBookmark* /*Bookmark2*/) { return 0; }
  virtual bool BookmarkValid(const TBookmark* /*Bookmark*/) { return false; }
  int32_t BookmarkSize() const { return FBookmarkSize; }

  // Filters and search.
  bool Filtered() const { return FFiltered; }
  void SetFilteredProperty(bool Value) { SetFiltered(Value); }
  const std::string& Filter() const { return FFilterText; }
  void SetFilter(const std::string& Value) { SetFilterText(Value); }
  uint8_t FilterOptions() const { return FFilterOptions; }
  void SetFilterOptionsProperty(uint8_t Value) { SetFilterOptions(Value); }
  const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
  void SetOnFilterRecordProperty(TFilterRecordEvent Value) { SetOnFilterRecord(std::move(Value)); }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool FindLast() { return FindRecord(true, false); }
  virtual bool Locate(const std::string& /*KeyFields*/, const std::vector<Variant>& /*KeyValues*/,
                      uint8_t /*Options*/) {
    return false;
  }
  virtual Variant Lookup(const std::string& /*KeyFields*/, const std::vector<Variant>& /*KeyValues*/,
                         const std::string& /*ResultFields*/) {
    return Variant::Null();
  }

  // BLOB access for the fields.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& /*Field*/, TBlobStreamMode /*Mode*/) {
    return nullptr;
  }

  // Releases what the provider keeps open for a BLOB field's written value
  // in the active buffer (after a post, cancel or delete).
  virtual void CloseBlob(TField& /*Field*/) {}

  // Field values: the provider's side of TField::GetData and SetData.
  virtual bool GetFieldData(const TField& Field, void* Buffer) = 0;
  virtual void SetFieldData(TField& Field, const void* Buffer) = 0;

  // Data sources and their links.
  void AddDataSource(TDataSource* Source);
  void RemoveDataSource(TDataSource* Source);
  void DataEvent(TDataEvent Event, intptr_t Info = 0);
  // Re-reads the buffers around the cursor's record: Exact requires that
  // record to exist, Center places it in the middle of the buffers.
  void Resync(bool Exact, bool Center);
  // The cursor moved outside the ring's knowledge; the next operation
  // positions it on the active record again.
  void CursorPosChanged() { FCurrentRecord = -1; }
  void UpdateCursorPos();
  // Buffers kept for rows (more make a provider read ahead in blocks).
  int32_t BufferCount() const { return FBufferCount; }
  void SetBufferCount(int32_t Value);
  TRecordBuffer ActiveBuffer() const { return FRecordCount > 0 || FState == TDataSetState::dsInsert ? FBuffers[size_t(FActiveRecord)] : nullptr; }
  TRecordBuffer CalcBuffer() const { return FCalcBuffer; }
  TRecordBuffer TempBuffer() const { return FBuffers.empty() ? nullptr : FBuffers[size_t(FRecordCount)]; }

  // Events.
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;

  // Whether record numbers stand for positions (a scroll bar can use them).
  virtual bool IsSequenced() { return true; }

  // The provider interface. Delta is a dataset whose fields give a change's
  // new values and, in dsOldValue, its old ones.
  using TUpdateRecordEvent = std::function<void(TDataSet& Delta, TUpdateKind UpdateKind, TUpdateAction& Action)>;
  TUpdateRecordEvent OnUpdateRecord;
  virtual bool PSIsSQLBased() { return false; }
  virtual bool PSIsSQLSupported() { return false; }
  virtual std::string PSGetQuoteChar() { return ""; }
  virtual std::string PSGetTableName() { return ""; }
  // The ";"-separated names of the fields marked as key (pfInKey).
  virtual std::string PSGetKeyFields();
  virtual bool PSInTransaction() { return false; }
  virtual void PSStartTransaction() {}
  virtual void PSEndTransaction(bool /*Commit*/) {}
  // The rows the statement affected.
  virtual int32_t PSExecuteStatement(const std::string& /*SQL*/, const TPSParams& /*Params*/) { return 0; }
  // True when the change was applied here (the provider then does not).
  virtual bool PSUpdateRecord(TUpdateKind /*UpdateKind*/, TDataSet& /*Delta*/) { return false; }
  // The update error a provider reports for Error (the exception raised
  // while applying a change); Prev is the one before it, if any.
  virtual std::unique_ptr<EUpdateError> PSGetUpdateException(std::exception_ptr Error, const EUpdateError* Prev);
  // The provider is about to fetch from the start again.
  virtual void PSReset() {}
  virtual void PSSetParams(const TPSParams& /*Params*/) {}
  virtual TPSParams PSGetParams() { return {}; }
  virtual void PSSetCommandText(const std::string& /*CommandText*/) {}

  // Temporarily switches the state (for filter and calculation callbacks);
  // returns the previous one.
  TDataSetState SetTempState(TDataSetState Value);
  void RestoreState(TDataSetState Value);

protected:
  // The provider's interface.
  virtual void OpenCursor();
  virtual void CloseCursor();
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& Buffer) = 0;
  virtual TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) = 0;
  virtual void InitRecord(TRecordBuffer Buffer);
  virtual void InternalInitRecord(TRecordBuffer Buffer) = 0;
  virtual void ClearCalcFields(TRecordBuffer /*Buffer*/) {}
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalPost();
  virtual void InternalDelete() = 0;
  virtual void InternalCancel() {}
  virtual void InternalRefresh() {}
  virtual void InternalAddRecord(TRecordBuffer Buffer, bool Append) = 0;
  virtual void InternalSetToRecord(TRecordBuffer Buffer) = 0;
  virtual void InternalGotoBookmark(const uint8_t* Bookmark) = 0;
  virtual void InternalHandleException(const std::exception& E);
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) = 0;
  virtual void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) = 0;
  virtual void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) = 0;
  virtual bool GetCanModify() { return true; }
  virtual int32_t GetRecNo() { return -1; }
  virtual void SetRecNoValue(int32_t /*Value*/) {}
  virtual void DoBeforeClose();
  virtual void DoBeforeDelete();
  virtual void DoOnNewRecord();
  virtual int32_t GetNextRecords();
  virtual int32_t GetPriorRecords();
  virtual void SetFiltered(bool Value) { FFiltered = Value; }
  virtual void SetFilterText(const std::string& Value) { FFilterText = Value; }
  virtual void SetFilterOptions(uint8_t Value) { FFilterOptions = Value; }
  virtual void SetOnFilterRecord(TFilterRecordEvent Value) { FOnFilterRecord = std::move(Value); }
  virtual bool FindRecord(bool /*Restart*/, bool /*GoForward*/) { return false; }
  virtual void SetBlockReadSize(int32_t /*Value*/) {}
  virtual void DataEventHook(TDataEvent /*Event*/, intptr_t /*Info*/) {}
  // Which fields of the dataset are index fields (for key editing).
  virtual bool GetIsIndexField(const TField& /*Field*/) { return false; }

  void SetState(TDataSetState Value);
  void SetBookmarkSize(int32_t Value) { FBookmarkSize = Value; }
  void SetFilteredValue(bool Value) { FFiltered = Value; }
  void SetFilterTextValue(const std::string& Value) { FFilterText = Value; }
  void SetFilterOptionsValue(uint8_t Value) { FFilterOptions = Value; }
  void SetOnFilterRecordValue(TFilterRecordEvent Value) { FOnFilterRecord = std::move(Value); }
  // Fields from the definitions (when the program made none) and their
  // calculated-field slots.
  void CreateFields();
  void BindFields(bool Binding);
  void DestroyAutomaticFields();
  // Computes the calculated fields of Buffer (OnCalcFields in dsCalcFields).
  void GetCalcFields(TRecordBuffer Buffer);
  bool HasCalcFields() const { return FHasCalcFields; }
  // Buffers: (re)allocated to the buffer count, all released.
  void AllocateBuffers();
  void FreeBuffers();
  void ClearBuffers();
  void CheckActive() const;
  void CheckInactive() const;
  void CheckCanModify();
  int32_t ActiveRecord() const { return FActiveRecord; }
  int32_t BufferedRecordCount() const { return FRecordCount; }
  TRecordBuffer Buffer(int32_t Index) const { return FBuffers[size_t(Index)]; }

private:
  bool GetNextRecord();
  bool GetPriorRecord();
  void SetCurrentRecord(int32_t Index);
  // Moves the buffer at From to To, shifting those between by one.
  void MoveBuffer(int32_t From, int32_t To);
  void ActivateBuffers();
  void BeginInsertAppend();
  void EndInsertAppend();
  void CheckRequiredFields();
  // Lets go of the values the fields hold open for the record just
  // posted, cancelled or deleted.
  void FreeFieldBuffers();
  static void Fire(const TDataSetNotifyEvent& Event, TDataSet& Self) {
    if (Event) Event(Self);
  }

  TDataSetState FState = TDataSetState::dsInactive;
  std::vector<TDataSetFieldDef> FFieldDefs;
  std::vector<TField*> FFields;
  std::vector<TDataSource*> FDataSources;
  // FBufferCount row buffers and one spare at the end (the one GetRecord
  // fills before the ring takes it in).
  std::vector<TRecordBuffer> FBuffers;
  TRecordBuffer FCalcBuffer = nullptr;
  int32_t FBufferCount = 1;
  int32_t FRecordCount = 0;
  int32_t FActiveRecord = 0;
  int32_t FCurrentRecord = -1;
  int32_t FBookmarkSize = 0;
  int32_t FCalcFieldsSize = 0;
  bool FHasCalcFields = false;
  bool FBOF = true;
  bool FEOF = true;
  bool FModified = false;
  bool FFiltered = false;
  uint8_t FFilterOptions = 0;
  std::string FFilterText;
  TFilterRecordEvent FOnFilterRecord;
};

}  // namespace qorvel
