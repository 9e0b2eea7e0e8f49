// The one-record dataset over a write's record images, and the record object
// that trigger, write-error and cached-update error events hand the
// application. The images belong to the engine and live only during the
// event: a record object must not be used after its event returns.
#pragma once

#include "host/export.h"
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/dataset.h"
#include "host/object.h"

namespace qorvel {

class QORVEL_API TQORVELRecordDataSet : public TQORVELBaseDataSet {
public:
  explicit TQORVELRecordDataSet(TComponent* Owner = nullptr) : TQORVELBaseDataSet(Owner) {}
  ~TQORVELRecordDataSet() override;
  std::string ClassName() const override { return "TQORVELRecordDataSet"; }

  // Binds the dataset to the images of one write (not owned); a closed
  // dataset opens, an open one refreshes and keeps its field layout.
  void Bind(TDataCursor* Cursor, int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer,
            bool PhysicalFields);

  bool GetActiveRecBuf(TRecordBuffer& Buffer) override;
  bool BlobWritable() const override;
  bool GetFieldData(const TField& Field, void* Buffer) override;
  void SetFieldData(TField& Field, const void* Buffer) override;
  std::unique_ptr<TStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode) override;
  int32_t GetBlobFieldData(int32_t FieldNo, std::vector<uint8_t>& Buffer);

  int32_t RecordCount() override { return 1; }
  int32_t RecordSize() const { return FHandle != nullptr ? FHandle->RecordSize() : 0; }
  int32_t RecordID() const;
  std::string RecordHash() const;
  int32_t IndexFieldCount() const { return FIndexFieldCount; }
  // The field's value in the old image.
  Variant ReadOldValue(const TField& Field);

protected:
  virtual void InternalClearFieldDefs() { FieldDefs().clear(); }
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return FHandle != nullptr && FOpened; }
  void InternalInitFieldDefs() override;
  TRecordBuffer AllocRecordBuffer() override { return FRecordBuffer; }
  void FreeRecordBuffer(TRecordBuffer& Buffer) override { Buffer = nullptr; }
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override;
  int32_t GetRecNo() override { return FRecordNumber; }
  bool GetCanModify() override { return true; }
  void InitRecord(TRecordBuffer) override {}
  void InternalInitRecord(TRecordBuffer) override {}
  void InternalFirst() override {}
  void InternalLast() override {}
  void InternalPost() override {}
  void InternalDelete() override {}
  void InternalAddRecord(TRecordBuffer, bool) override {}
  void InternalSetToRecord(TRecordBuffer) override {}
  void InternalGotoBookmark(const uint8_t*) override {}
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer) override { return TBookmarkFlag(0); }
  void SetBookmarkFlag(TRecordBuffer, TBookmarkFlag) override {}
  void GetBookmarkData(TRecordBuffer, uint8_t*) override {}
  void SetBookmarkData(TRecordBuffer, const uint8_t*) override {}
  bool GetIsIndexField(const TField& Field) override;

private:
  void GetIndexInfo();
  TFieldDefinition* Definition(uint16_t FieldNo) const;

  bool FOpened = false;
  bool FPhysicalFields = false;
  int32_t FPosition = 0;
  std::array<uint16_t, MaxKeyFields> FIndexFieldMap{};
  bool FCaseInsIndex = false;
  uint16_t FKeySize = 0;
  int32_t FRecordNumber = 0;
  uint8_t* FRecordBuffer = nullptr;
  uint8_t* FOldRecordBuffer = nullptr;
  int32_t FIndexFieldCount = 0;
};

class QORVEL_API TQORVELRecord : public TObject {
public:
  TQORVELRecord();
  ~TQORVELRecord() override;
  TQORVELRecord(const TQORVELRecord&) = delete;
  TQORVELRecord& operator=(const TQORVELRecord&) = delete;

  void Initialize(TDataCursor* Cursor, int32_t RecordNumber, uint8_t* RecordBuffer, uint8_t* OldRecordBuffer,
                  bool PhysicalFields);
  // Edit mode: field changes land in the engine's new image.
  void StartUpdateableTrigger();
  // Posts a changed record, cancels an unchanged one.
  void EndUpdateableTrigger();
  bool Updating() const;

  int32_t FieldCount() const { return int32_t(FRecordDataSet->Fields().size()); }
  const std::vector<TField*>& Fields() const { return FRecordDataSet->Fields(); }
  TField* FieldByName(const std::string& FieldName) const { return FRecordDataSet->FieldByName(FieldName); }
  TField* FindField(const std::string& FieldName) const { return FRecordDataSet->FindField(FieldName); }
  Variant GetFieldValue(const std::string& FieldName) const;
  // Ignored outside edit mode, so an after-trigger cannot change the record.
  void SetFieldValue(const std::string& FieldName, const Variant& Value);
  // The value the field held before the write.
  Variant GetOldValue(const std::string& FieldName) const;
  void GetFieldNames(std::vector<std::string>& List) const;
  bool Modified() const { return FRecordDataSet->Modified(); }
  int32_t RecNo() const { return FRecordDataSet->RecNo(); }
  int32_t RecordCount() const { return FRecordDataSet->RecordCount(); }
  int32_t RecordID() const { return FRecordDataSet->RecordID(); }
  std::string RecordHash() const { return FRecordDataSet->RecordHash(); }
  int32_t RecordSize() const { return FRecordDataSet->RecordSize(); }
  std::unique_ptr<TStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
    return FRecordDataSet->CreateBlobStream(Field, Mode);
  }
  int32_t GetBlobFieldData(int32_t FieldNo, std::vector<uint8_t>& Buffer) {
    return FRecordDataSet->GetBlobFieldData(FieldNo, Buffer);
  }
  TQORVELRecordDataSet& RecordDataSet() const { return *FRecordDataSet; }

private:
  std::unique_ptr<TQORVELRecordDataSet> FRecordDataSet;
};

}  // namespace qorvel
