// The engine's datasets: an engine cursor presented through the host
// framework's dataset model. A record buffer is the cursor's record image
// unchanged (header included), then the calculated-field area, then the
// row's TRecInfo, then the cursor's bookmark of that row; fetching a row is
// one copy by the cursor and field access reads the image in place.
#pragma once

#include "host/export.h"
#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/database.h"
#include "cursor/datacursor.h"
#include "host/classes.h"
#include "host/dataset.h"
#include "host/fields.h"

namespace qorvel {

class TQORVELRecord;
class TQORVELDataSetUpdateObject;
class TQORVELSession;
class TQORVELParams;

enum class TUpdateType : uint8_t { utInsert, utUpdate, utDelete };
// TUpdateAction and TUpdateKind come with the host's provider interface.

inline constexpr const char* SErrorCreatingHandle = "Error creating table handle";
inline constexpr const char* SIndexFieldError = "Cannot access index field '%s'";
inline constexpr const char* SNoIndexFields = "No fields defined for the current index";
inline constexpr const char* SNoLocateFields = "No fields specified for locate";
inline constexpr const char* STooManyLocateFields = "Too many fields for locate";
inline constexpr const char* SBlobLocateField = "Blob field '%s' not allowed in locate or lookup";
inline constexpr const char* SOpenDatabaseRename = "Cannot perform this operation on an open database";

// The per-row bookkeeping between a record's calculated fields and its
// bookmark.
struct QORVEL_API TRecInfo {
  int32_t RecordNumber;
  uint8_t BookmarkFlag;
  uint8_t Pad[3];
};
static_assert(sizeof(TRecInfo) == 8);

enum TKeyIndex : uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
inline constexpr int KeyIndexCount = 6;

// The header of a key buffer; the record image follows at offset 8.
struct QORVEL_API TKeyBuffer {
  bool Modified;
  uint8_t Pad[3];
  int32_t FieldCount;
};
static_assert(sizeof(TKeyBuffer) == 8);

enum class TFilterOptimizeLevel : uint8_t { foNone, foPartial, foFull };
// TDataLossCause (the engine's cause byte) comes with the cursor.

using TProgressEvent = std::function<void(TObject& Sender, uint16_t PercentDone)>;
using TDataSetSteppedProgressEvent = std::function<void(TObject& Sender, const std::string& Step, uint16_t PercentDone)>;
using TDataSetLogEvent = std::function<void(TObject& Sender, const std::string& LogMessage)>;
using TDataLostEvent = std::function<void(TObject& Sender, TDataLossCause Cause, const std::string& ContextInfo,
                                          bool& Continue, bool& StopAsking)>;

// Holds the cursor; also the base of the one-record dataset of engine
// events.
class QORVEL_API TQORVELBaseDataSet : public TDataSet {
public:
  explicit TQORVELBaseDataSet(TComponent* Owner = nullptr) : TDataSet(Owner) {}
  std::string ClassName() const override { return "TQORVELBaseDataSet"; }
  TDataCursor* Handle() const { return FHandle; }
  // The buffer the dataset's state reads and writes; false when none.
  virtual bool GetActiveRecBuf(TRecordBuffer& Buffer) = 0;
  // Whether the dataset's state lets a BLOB stream write.
  virtual bool BlobWritable() const = 0;

protected:
  TDataCursor* FHandle = nullptr;
};

class QORVEL_API TQORVELDataSet : public TQORVELBaseDataSet {
public:
  explicit TQORVELDataSet(TComponent* Owner = nullptr);
  ~TQORVELDataSet() override;
  std::string ClassName() const override { return "TQORVELDataSet"; }

  bool GetActiveRecBuf(TRecordBuffer& Buffer) override;
  bool BlobWritable() const override;
  bool GetFieldData(const TField& Field, void* Buffer) override;
  void SetFieldData(TField& Field, const void* Buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode) override;
  // Releases the cursor's open BLOB of the field in the active buffer.
  void CloseBlob(TField& Field) override;
  // The whole BLOB value of FieldNo in the active buffer; the bytes read.
  int32_t GetBlobFieldData(int32_t FieldNo, std::vector<uint8_t>& Buffer);

  int32_t RecordCount() override;
  int32_t FilterRecordCount();
  bool GetCurrentRecord(TRecordBuffer Buffer);
  int32_t RecordID();
  void SetRecordID(int32_t Value);
  std::string RecordHash();
  int32_t KeySize() const { return FKeySize; }
  void FlushBuffers();

  // Bookmarks.
  int32_t CompareBookmarks(const TBookmark* Bookmark1, const TBookmark* Bookmark2) override;
  bool BookmarkValid(const TBookmark* Bookmark) override;

  // Read sizes.
  int32_t RemoteReadSize() const { return FRemoteReadSize; }
  void SetRemoteReadSize(int32_t Value);
  int32_t LocalReadSize() const { return FLocalReadSize; }
  void SetLocalReadSize(int32_t Value);
  bool AutoDisplayLabels() const { return FAutoDisplayLabels; }
  void SetAutoDisplayLabels(bool Value);
  bool CopyOnAppend() const { return FCopyOnAppend; }
  void SetCopyOnAppend(bool Value) { FCopyOnAppend = Value; }

  // Filters and search.
  TFilterOptimizeLevel FilterOptimizeLevel();
  double FilterExecutionTime() const { return FFilterExecutionTime; }
  bool Locate(const std::string& KeyFields, const std::vector<Variant>& KeyValues, uint8_t Options) override;
  Variant Lookup(const std::string& KeyFields, const std::vector<Variant>& KeyValues,
                 const std::string& ResultFields) override;

  // Index information, key buffers and ranges.
  void GetIndexInfo();
  int32_t IndexFieldCount() const { return FIndexFieldCount; }
  TField* GetIndexField(int32_t Index);
  void SetIndexField(int32_t Index, const Variant& Value);
  int32_t GetKeyFieldCount();
  void SetKeyFieldCount(int32_t Value);

  void Post() override;
  void Cancel() override;

  // Progress, log and data-lost events.
  TDataSetSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TDataSetLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress, OnImportProgress,
      OnExportProgress, OnLoadFromStreamProgress, OnSaveToStreamProgress;
  TDataLostEvent OnDataLost;
  // Installs on Cursor (the dataset's own or a temporary one) the relays
  // of the events an operation uses, each only when its event is assigned;
  // the relays call the events with this dataset as Sender.
  void InstallRelays(TDataCursor& Cursor, TProgressEvent* Progress, TDataSetSteppedProgressEvent* Stepped, TDataSetLogEvent* Log,
                     bool DataLost);
  static void RelayProgress(void* ClientData, uint16_t PercentDone);
  static void RelaySteppedProgress(void* ClientData, const std::string& Step, uint16_t PercentDone);
  static void RelayLog(void* ClientData, const std::string& LogMessage);
  static void RelayDataLost(void* ClientData, uint8_t Cause, const std::string& ContextInfo, bool& Continue,
                            bool& StopAsking);

  // Interchange helpers on the cursor that the table or query gives (its
  // own or a temporary one).
  void ImportData(TDataCursor& Cursor, const std::string& FileToImport, char Delimiter, bool ReadHeaders,
                  const std::vector<std::string>& FieldsToImport, const std::string& DateFormat,
                  const std::string& TimeFormat, char DecSeparator);
  void ExportData(TDataCursor& Cursor, const std::string& ExportToFile, char Delimiter, bool WriteHeaders,
                  const std::vector<std::string>& FieldsToExport, const std::string& DateFormat,
                  const std::string& TimeFormat, char DecSeparator);
  void LoadDataFromStream(TDataCursor& Cursor, TStream& SourceStream);
  void SaveDataToStream(TDataCursor& Cursor, TStream& DestStream);

  // Cached updates: components/datasetcache.cpp. While caching, the dataset
  // works on an in-memory copy of what the table's cursor showed; applying
  // writes the changes to the table (a record that fails goes to
  // OnCachedUpdateError), and caching ends either way.
  using TCachedUpdateErrorEvent = std::function<void(TQORVELDataSet& Sender, TQORVELRecord& CurrentRecord,
                                                     const std::exception& E, TUpdateType UpdateType,
                                                     TUpdateAction& Action)>;
  TCachedUpdateErrorEvent OnCachedUpdateError;
  bool CachingUpdates() const { return FCachingUpdates; }
  void BeginCachedUpdates();
  void ApplyCachedUpdates();
  void CancelCachedUpdates();
  void EndCachedUpdates();
  // The cursor's response byte for a handler's action.
  static uint8_t UpdateActionToByte(TUpdateAction Action);
  TQORVELDataSetUpdateObject* UpdateObject() const { return FUpdateObject; }
  void SetUpdateObject(TQORVELDataSetUpdateObject* Value);

  // Counts and positions.
  bool IsSequenced() override;

  // The provider interface (components/datasetprovider.cpp).
  bool PSIsSQLSupported() override { return true; }
  std::unique_ptr<EUpdateError> PSGetUpdateException(std::exception_ptr Error, const EUpdateError* Prev) override;
  void PSReset() override;
  // OnUpdateRecord decides: true when it answered applied.
  bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet& Delta) override;

protected:
  // The table or query opens its cursor here.
  virtual TDataCursor* CreateHandle() { return nullptr; }
  virtual void DestroyHandle();
  virtual void PrepareCursor() {}
  virtual void AddFieldDefinition(const TFieldDefinition& Definition);
  virtual void InternalClearFieldDefs() { FieldDefs().clear(); }
  void SetFieldDisplayLabels();
  void SetFieldOrigins();

  void OpenCursor() override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return FHandle != nullptr; }
  void InternalInitFieldDefs() override;
  void DoBeforeClose() override;
  void InternalHandleException(const std::exception& E) override;
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& Buffer) override;
  void InitRecord(TRecordBuffer Buffer) override;
  void InternalInitRecord(TRecordBuffer Buffer) override;
  void ClearCalcFields(TRecordBuffer Buffer) override;
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
  int32_t GetNextRecords() override;
  int32_t GetPriorRecords() override;
  int32_t GetRecNo() override;
  void SetRecNoValue(int32_t Value) override;
  bool GetCanModify() override { return FCanModify; }

  void InternalFirst() override;
  void InternalLast() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
  void DoBeforeDelete() override;
  void InternalDelete() override;
  void InternalCancel() override;
  void InternalRefresh() override;
  void InternalSetToRecord(TRecordBuffer Buffer) override;
  void InternalGotoBookmark(const uint8_t* Bookmark) override;
  void DoOnNewRecord() override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override;
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) override;
  void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) override;
  void SetBlockReadSize(int32_t Value) override;
  bool GetIsIndexField(const TField& Field) override;

  void SetFiltered(bool Value) override;
  void SetFilterText(const std::string& Value) override;
  void SetFilterOptions(uint8_t Value) override;
  void SetOnFilterRecord(TFilterRecordEvent Value) override;
  bool FindRecord(bool Restart, bool GoForward) override;

  // Key buffers.
  uint8_t* GetKeyBuffer(TKeyIndex KeyIndex) { return FKeyBuffers[KeyIndex].data(); }
  TKeyBuffer& KeyHeader(TKeyIndex KeyIndex) { return *reinterpret_cast<TKeyBuffer*>(FKeyBuffers[KeyIndex].data()); }
  void SetKeyBuffer(TKeyIndex KeyIndex, bool Clear);
  void PostKeyBuffer(bool Commit);
  void SetKeyFields(TKeyIndex KeyIndex, const std::vector<Variant>& Values);
  void SetLinkRanges(const std::vector<TField*>& MasterFields);
  bool SetCursorRange();
  bool ResetCursorRange();
  void SwitchToIndex(const std::string& IndexName);
  void CheckSetKeyMode();
  void InitKeyBuffer(std::vector<uint8_t>& Buffer);
  bool KeyBufferModified() { return FKeyBuffer != nullptr && reinterpret_cast<TKeyBuffer*>(FKeyBuffer)->Modified; }

  // Filters.
  virtual void SaveRangeAndFilterData();
  virtual void ClearRangeAndFilterData();
  virtual void RestoreRangeAndFilterData();
  static void CacheErrorCallback(void* ClientData, int32_t RecordNumber, uint16_t RecordSize, uint8_t* RecordBuffer,
                                 uint8_t* OldRecordBuffer, const std::exception& E, uint8_t OperationType,
                                 bool Retrying, uint8_t& Response);

  void ActivateFilters();
  void DeactivateFilters();
  int32_t CreateExprFilter(const std::string& Text, uint8_t Options);
  int32_t CreateFuncFilter();
  void SetFilterHandle(int32_t& Handle, int32_t Value);
  void InternalSetFiltered(bool Value);
  static bool RecordFilter(void* ClientData, TDataCursor* Cursor, uint16_t RecordSize, const uint8_t* RecordBuffer,
                           int32_t RecordNumber);

  uint16_t FRecordSize = 0;
  uint16_t FRecInfoOfs = 0;
  uint16_t FBookmarkOfs = 0;
  uint16_t FRecBufSize = 0;

private:
  bool LocateRecord(const std::string& KeyFields, const std::vector<Variant>& KeyValues, uint8_t Options);
  // TRecInfo of a buffer; its offset follows the calculated fields, so it
  // is read and written bytewise.
  int32_t RecNumberOf(TRecordBuffer Buffer) const {
    int32_t V;
    std::memcpy(&V, Buffer + FRecInfoOfs + offsetof(TRecInfo, RecordNumber), sizeof(V));
    return V;
  }
  void SetRecNumberOf(TRecordBuffer Buffer, int32_t V) {
    std::memcpy(Buffer + FRecInfoOfs + offsetof(TRecInfo, RecordNumber), &V, sizeof(V));
  }
  uint8_t& FlagOf(TRecordBuffer Buffer) { return Buffer[FRecInfoOfs + offsetof(TRecInfo, BookmarkFlag)]; }
  void ComputeGeometry();
  // Re-reads the buffers centred on the cursor's record; false when that
  // record is gone (the cursor has no current record).
  bool ResyncOnFound();

  bool FInternalFiltered = false;
  int32_t FExprFilter = 0;
  int32_t FFuncFilter = 0;
  TRecordBuffer FFilterBuffer = nullptr;
  double FFilterExecutionTime = 0;
  std::array<uint16_t, MaxKeyFields> FIndexFieldMap{};
  bool FCaseInsIndex = false;
  bool FCanModify = false;
  uint16_t FKeySize = 0;
  std::vector<uint8_t> FOldRecordBuffer;
  std::array<std::vector<uint8_t>, KeyIndexCount> FKeyBuffers;
  uint8_t* FKeyBuffer = nullptr;
  int32_t FIndexFieldCount = 0;
  bool FAutoDisplayLabels = false;
  bool FCopyOnAppend = false;
  int32_t FRemoteReadSize = 1;
  int32_t FLocalReadSize = 1;
  TProgressEvent* FProgressTarget = nullptr;
  TDataSetSteppedProgressEvent* FSteppedTarget = nullptr;
  TDataSetLogEvent* FLogTarget = nullptr;
  // Cached updates: the table's own cursor while caching, and the filter,
  // range and key state saved at the start.
  void RebuildBuffers();
  bool FCachingUpdates = false;
  TDataCursor* FCachedHandle = nullptr;
  bool FSaveFiltered = false;
  bool FSaveInternalFiltered = false;
  std::string FSaveFilterText;
  uint8_t FSaveFilterOptions = 0;
  int32_t FSaveExprFilter = 0;
  int32_t FSaveFuncFilter = 0;
  double FSaveFilterExecutionTime = 0;
  std::array<std::vector<uint8_t>, KeyIndexCount> FSaveKeyBuffers;
  TQORVELDataSetUpdateObject* FUpdateObject = nullptr;
};

// A dataset bound to a database component by DatabaseName and SessionName.
// While any of its flags is set (an open cursor, a prepared statement, a
// table operation, ...) it holds that database open through its session and
// is registered with it, so that closing the database closes the dataset.
class QORVEL_API TQORVELDBDataSet : public TQORVELDataSet, public TDatabaseClient {
public:
  explicit TQORVELDBDataSet(TComponent* Owner = nullptr) : TQORVELDataSet(Owner) {}
  ~TQORVELDBDataSet() override;
  std::string ClassName() const override { return "TQORVELDBDataSet"; }

  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& Value);
  const std::string& SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& Value);
  // The database component in use while a flag is set, else nullptr.
  TQORVELDatabase* Database() const { return FDatabase; }
  // That database's engine database, nullptr without one.
  TDataDirectory* DBHandle() const;
  // The database's session when one is in use, else the session named
  // SessionName, else the default session (nullptr when there is none).
  TQORVELSession* DBSession() const;
  // The session named SessionName opens (or makes) the database component
  // named DatabaseName and counts one more user; CloseDatabase gives that
  // use back through the database's own session.
  TQORVELDatabase* OpenDatabase();
  void CloseDatabase(TQORVELDatabase* Database);
  // Returns the flag's previous value; the first flag set opens the
  // database, the last one cleared lets it go.
  virtual bool SetDBFlag(int Flag, bool Value);
  uint16_t DBFlags() const { return FDBFlags; }
  // Closes the dataset and leaves the database's list.
  void Disconnect() override;

  // The provider interface: transactions and statements of the database,
  // held open by the provider flag meanwhile; a change OnUpdateRecord did
  // not apply goes to the SQL update object's statement for its kind.
  bool PSIsSQLBased() override { return false; }
  std::string PSGetQuoteChar() override { return "\""; }
  bool PSInTransaction() override;
  void PSStartTransaction() override;
  void PSEndTransaction(bool Commit) override;
  int32_t PSExecuteStatement(const std::string& SQL, const TPSParams& Params) override;
  // The same, also handing back the dataset of the statement's result
  // (owned by the caller).
  int32_t PSExecuteStatement(const std::string& SQL, const TPSParams& Params, std::unique_ptr<TDataSet>& ResultSet);
  bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet& Delta) override;
  void ForgetDatabase() override {
    FDBFlags = 0;
    FDatabase = nullptr;
  }

  // A seam for the designer and for tests that must use an engine database
  // of their own (one of another process's sessions): while set, the flags
  // hold this engine database instead of a database component.
  void SetDirectDatabase(TDataDirectory* Value) { FDirectDatabase = Value; }
  TDataDirectory* DirectDatabase() const { return FDirectDatabase; }

protected:
  void OpenCursor() override;
  void CloseCursor() override;
  void CheckDBSessionName();

private:
  // Leaves the database: unregisters, gives the use back, forgets it.
  void ReleaseDatabase();
  // Runs SQL ("?" for each parameter) on the database under the provider
  // flag.
  int32_t ExecuteOnDatabase(const std::string& SQL, TQORVELParams* Params);

  uint16_t FDBFlags = 0;
  TQORVELDatabase* FDatabase = nullptr;
  TDataDirectory* FDirectDatabase = nullptr;
  std::string FDatabaseName;
  std::string FSessionName;
};

inline constexpr int dbfOpened = 0;
inline constexpr int dbfPrepared = 1;
inline constexpr int dbfTable = 3;
inline constexpr int dbfFieldList = 4;
inline constexpr int dbfIndexList = 5;
inline constexpr int dbfProvider = 6;

// The stream of a BLOB field's value in the dataset's record buffer; the
// engine decides when a written value reaches the BLOB file (at post).
class QORVEL_API TQORVELBlobStream : public TStream {
public:
  TQORVELBlobStream(TField& Field, TBlobStreamMode Mode);
  ~TQORVELBlobStream() override;
  TQORVELBlobStream(const TQORVELBlobStream&) = delete;
  TQORVELBlobStream& operator=(const TQORVELBlobStream&) = delete;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override { return GetBlobSize(); }
  void Truncate();
  int32_t GetBlobSize();
  bool Opened() const { return FOpened; }

private:
  TField& FField;
  TQORVELBaseDataSet* FDataSet;
  TRecordBuffer FBuffer = nullptr;
  uint16_t FFieldNo;
  bool FOpened = false;
  bool FModified = false;
  int64_t FPosition = 0;
};

}  // namespace qorvel
