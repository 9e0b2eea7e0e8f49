// One filter of a cursor: an expression filter (a prepared tree) or a
// callback filter. Its result is a record bitmap, one bit per record slot,
// bit N set when record N passes. Conditions the optimiser rated as
// answerable from indexes walk key ranges; the rest are record scans.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "foundation/bitmap.h"
#include "foundation/handleobjects.h"
#include "foundation/records.h"

namespace qorvel {

class TFilter : public THandleObject {
public:
  TFilter(TDataCursor* Owner, const std::string& Expression, TExpToken* NextToken, bool FreeTokens,
          bool UseExisting, bool CalculateCosts, void* ClientFilterData,
          TDataCursor::pFilterCallback CallbackFilterFunction);
  ~TFilter() override;

  void Activate() { FIsActive = true; }
  void Deactivate() { FIsActive = false; }
  // The bitmap holds the candidate records on entry and the result after.
  void Update(TExpOperator UpperOperator);
  bool VerifyRecord(int32_t RecordToVerify, uint8_t* RecordBuffer);
  void UpdateRecord(int32_t RecordToUpdate, uint8_t* RecordBuffer) { VerifyRecord(RecordToUpdate, RecordBuffer); }
  void DeleteRecord(int32_t RecordDeleted);

  // Re-binds the tree's constants that stand for outer values (a join's
  // or sub-select's outer row) by evaluating what they link to.
  void ResetFilterExpression(uint8_t* RecordBuffer, void* ClientData, pEvaluateFieldCallback FieldCallback,
                             int32_t LocaleID);
  void ResetNextFilterToken(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData,
                            pEvaluateFieldCallback FieldCallback, int32_t LocaleID);

  void EvaluateFilter(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator);
  void BuildIndexedBitmap(TDataBitmap& Bitmap, TExpOperator Operator, const TExpToken* Column,
                          const TExpToken* Constant, int32_t PartialLength);
  // The records of two bounds on one column, walked as one key range;
  // false (nothing done) when either constant gives no key.
  bool BuildIndexedIntersection(TDataBitmap& Bitmap, TExpOperator LeftOperator, TExpOperator RightOperator,
                                const TExpToken* Column, const TExpToken* LeftConstant,
                                const TExpToken* RightConstant, int32_t LeftPartial, int32_t RightPartial);
  void BuildIndexedRangeBitmap(TDataBitmap& Bitmap, TExpOperator Operator, const TExpToken* Column,
                               const TExpToken* Low, const TExpToken* High);
  void BuildNonIndexedBitmap(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator, void* ClientData,
                             TDataCursor::pFilterCallback Callback);
  void BuildNonDeletedBitmap(TDataBitmap& Bitmap);
  // TEXTSEARCH(text IN column) compared with a Boolean constant, answered
  // from the word index (filtertextsearch.cpp).
  void EvaluateTextSearch(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator);
  // The records whose column holds every word of the text ('*' ends a prefix).
  void BuildTextSearchBitmap(TDataBitmap& Bitmap, uint16_t FieldNum, const std::string& FieldName,
                             const char* Text, int32_t TextLength);

  // Whether the activation's evaluation of this filter is one record scan
  // of the whole tree (each record told by itself, in any order).
  bool EvaluatesRecordByRecord() const;
  // Whether the activation's evaluation is one key range of the cursor's
  // own index, and that range's first and last keys (FKeySize bytes).
  bool OwnIndexKeyRange(std::vector<uint8_t>& Low, std::vector<uint8_t>& High);

  TDataCursor* FDataCursor;
  bool FFreeFilterTokens = false;
  std::string FFilterExpr;
  TExpToken* FFilterTokens = nullptr;
  void* FClientData = nullptr;
  TDataCursor::pFilterCallback FCallbackFunction = nullptr;
  std::unique_ptr<TDataBitmap> FFilterBitmap;
  bool FIsActive = false;
  bool FIsCallbackFilter = false;
  TOptimizeLevel FOptimizeLevel = olNone;
  bool FUseExistingBitmaps = false;
  int32_t FRemoteID = 0;
  bool FRewritten = false;
  // A key range of one index that holds every record the last evaluation
  // passed, when one index walk answered the whole condition (or a term of
  // its top AND chain): the sorted filter keys are then read from that
  // range of the index instead of from the records.
  bool FHasKeyBound = false;
  uint8_t FKeyBoundIndexPos = 0;
  std::vector<uint8_t> FKeyBoundLow, FKeyBoundHigh;
  // When that walk ran on the cursor's own index: the record numbers and
  // keys it met (a few only), for the key list rebuilt right after it, as
  // long as the table's stamps are still these.
  std::vector<uint8_t> FBoundKeys;
  bool FBoundKeysFresh = false;
  int32_t FBoundDataStamp = 0, FBoundIndexStamp = 0;

private:
  // The node whose index walk may give the bound, and whether the walk
  // under way is that one.
  const TExpToken* FKeyBoundNode = nullptr;
  bool FNoteKeyBound = false;
  uint8_t FUpdateIndexPos = 0;  // the cursor's index when the evaluation began
  void NoteKeyBound(const uint8_t* Low, const uint8_t* High);
  // Where the walk that may bound the result collects its keys, or null.
  std::vector<uint8_t>* KeyCollector(size_t& MaxKeys);
};

}  // namespace qorvel
