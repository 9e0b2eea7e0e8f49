// The cursor's filter list: filters added from text (parsed, checked and
// prepared at once, so that a bad filter fails here and never during
// navigation), from prepared trees or as callbacks; activated, deactivated
// and dropped by handle; and the per-filter update that fills a bitmap.
#include <algorithm>
#include <chrono>
#include <memory>

#include "cursor/datacursor.h"
#include "cursor/filters/filter.h"
#include "cursor/readlock.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "expr/evaluator.h"
#include "expr/exptoken.h"
#include "expr/filterprep.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"

namespace qorvel {

namespace {

// Adding is refused once the list already holds this many, so the 64th filter still fits and the
// 65th raises. Inactive filters count too.
constexpr int32_t MaxFilters = 64;
const char* const FilterContext = "filter expression";

// The verifier knows nothing of cursors, so ClientData carries the cursor that VerifyFilter
// registered along with this function. Passing any other object here would make the cast invalid.
bool VerifyFilterField(void* ClientData, TExpToken* Node) {
  return static_cast<TDataCursor*>(ClientData)->VerifyFilterFieldData(Node);
}

bool PrepareFilterField(void* ClientData, uint8_t* RecordBuffer, TExpToken* Node) {
  return static_cast<TDataCursor*>(ClientData)->EvaluateFilterFieldData(RecordBuffer, Node);
}

}  // namespace

// An inactive callback filter does not count, so the answer can change with activation as well as
// with adding and dropping.
bool TDataCursor::HasCallbackFilters() const {
  return std::any_of(FFilters.begin(), FFilters.end(),
                     [](const TFilter* F) { return F != nullptr && F->FIsActive && F->FIsCallbackFilter; });
}

// -- Text ----------------------------------------------------------------------------------------------

TExpToken* TDataCursor::ParseFilter(const std::string& FilterText) {
  // Parser and verifier are created on first use and kept for later filters. The error fields are
  // therefore set again on each call, before any text is read, so that a syntax error names this
  // table.
  if (!FFilterExpressionParser) FFilterExpressionParser = std::make_unique<TExpressionParser>(nullptr);
  TExpressionParser& P = *FFilterExpressionParser;
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorDBName = GetProperDataDirectoryName();
  P.FErrorTableName = FTableName;
  P.FErrorContext = FilterContext;
  P.SetExpression(FilterText, 1, 1);
  P.NextToken();
  // The tree returned belongs to the caller. AddFilter frees it once the prepared copy exists or
  // preparation has failed.
  return P.ParseExpression1(TParseOptions{pmAllowExtPredicates});
}

// Resolves the columns through VerifyFilterFieldData, which writes number, type and size into the
// tokens, and then demands a boolean result. NormalizeFilter and the preparation work on the tree
// completed here.
void TDataCursor::VerifyFilter(TExpToken* ExpToken) {
  if (!FFilterExpressionVerifier) FFilterExpressionVerifier = std::make_unique<TExpressionVerifier>(nullptr);
  TExpressionVerifier& V = *FFilterExpressionVerifier;
  V.FErrorCode = QORVEL_INVALIDFILTER;
  V.FErrorDBName = GetProperDataDirectoryName();
  V.FErrorTableName = FTableName;
  V.FErrorContext = FilterContext;
  V.SetFieldCallback(this, VerifyFilterField);
  V.VerifyExpression(ExpToken, true, true);
  // The type can be tested only after verification, because a column's token gets its type there.
  // A boolean column standing alone passes as a filter, while an integer column standing alone is
  // refused.
  if (ExpToken == nullptr || ExpToken->FDataType != QORVEL_BOOLEAN)
    DataEngine()->RaiseError(QORVEL_INVALIDFILTER,
                             TErrorContext{.DatabaseName = GetProperDataDirectoryName(),
                                           .TableName = FTableName,
                                           .Message = "filter expression must be a boolean expression"});
}

// Binds a column name to this table's definition. False means that the name is unknown or that the
// definition has field number 0. The number stored here is what the index ratings later look up. A
// source alias plays no part in the lookup and is cleared.
bool TDataCursor::VerifyFilterFieldData(TExpToken* ExpToken) {
  const TFieldDefinition* Field = FDataTable->GetFieldDefinitionByName(ExpToken->FFieldName);
  if (Field == nullptr || Field->FieldNum == 0) return false;
  ExpToken->FFieldNumber = Field->FieldNum;
  ExpToken->FSourceAlias.clear();
  ExpToken->FDataType = Field->DataType;
  ExpToken->FSubType = Field->SubType;
  ExpToken->SetDataSize(Field->DataSize);
  ExpToken->FDataDecimals = Field->DataDecimals;
  // TEXTSEARCH and TEXTOCCURS of the column ask this cursor.
  ExpToken->FDataSource = GetExpressionDataSource();
  return true;
}

// Brings the column of a comparison to the left, as in 5 < Price, because the ratings look for the
// column on the left and the constant on the right. It looks through leading unary nodes to a
// single comparison and does not descend into the operands of other binary nodes.
void TDataCursor::NormalizeFilter(TExpToken* ExpToken) {
  TExpToken* T = ExpToken;
  while (T != nullptr && T->FTokenType == etUNARY) T = T->FLeftExpToken;
  if (T == nullptr || (T->FTokenType != etBINARY && T->FTokenType != etCOMPARE)) return;
  if (T->FTokenOperator < eoEQ || T->FTokenOperator > eoLE) return;
  // With columns on both sides, or on neither, turning the comparison round gains nothing, so it
  // stays as written.
  if (!ContainsFields(T->FLeftExpToken) && ContainsFields(T->FRightExpToken)) ReverseBinaryTokenOperator(T);
}

// -- The list --------------------------------------------------------------------------------------------

void TDataCursor::AddFilter(void* ClientData, const std::string* FilterExpr, TExpToken* NextToken, bool FreeTokens,
                            pFilterCallback FilterCallBack, bool UseExisting, bool CalculateCosts,
                            bool CaseInsensitive, bool NoPartialMatch, int32_t& FilterHandle) {
  // A tree handed over is the cursor's from here on: freed on every failure
  // until a filter holds it.
  struct THandedOver {
    // Holds whatever tree must be freed if an exception leaves AddFilter: first the caller's, if
    // handed over, then the prepared one, and null once a filter has it.
    TExpToken* Tree;
    ~THandedOver() { FreeExpressionTokens(Tree); }
  } Owned{FreeTokens ? NextToken : nullptr};
  // Tested after the guard is set up, so that a tree handed over is freed even when the list is
  // full.
  if (int32_t(FFilters.size()) >= MaxFilters) RaiseCursorError(QORVEL_INTERNALLIMIT);
  // Rating the new filter takes the cursor over other indexes for a while.
  if (!GetIsRemote()) CompleteFilterSet();
  std::unique_ptr<TFilter> Filter;
  if (FilterExpr != nullptr || NextToken != nullptr) {
    std::string Text;
    if (FilterExpr != nullptr) {
      Text = *FilterExpr;
      TExpToken* Parsed = ParseFilter(Text);
      TExpToken* Prepared = nullptr;
      // The parsed tree is held by a plain pointer outside the guard, so it has to be freed by
      // hand on both the failing and the normal path.
      try {
        VerifyFilter(Parsed);
        NormalizeFilter(Parsed);
        Prepared = BuildNextFilterExpression(
            Parsed,
            [&](TExpToken* SubTree) {
              try {
                // The subtree is computed without a record, hence the null buffer. Evaluation
                // errors such as a failing conversion thus surface while the filter is being
                // added, and are raised again with the database and table named.
                EvaluateExpressionToken(SubTree, nullptr, this, PrepareFilterField, uint32_t(FLocaleID));
              } catch (const EQORVELEngineError&) {
                RaiseEvaluationErrorFor(GetProperDataDirectoryName(), FTableName);
              }
            },
            CaseInsensitive, NoPartialMatch);
      } catch (...) {
        FreeExpressionTokens(Parsed);
        throw;
      }
      FreeExpressionTokens(Parsed);
      // A tree given beside the text is not used; it stays the caller's
      // unless it was handed over (then the guard frees it).
      NextToken = Prepared;
      // The prepared tree was built here, so the filter must own it, whatever the caller asked for
      // its own tree.
      FreeTokens = true;
      // The caller's tree has to be freed before the guard takes the prepared one, or its pointer
      // would be lost.
      FreeExpressionTokens(Owned.Tree);
      Owned.Tree = Prepared;
    }
    Filter = std::make_unique<TFilter>(this, Text, NextToken, FreeTokens, UseExisting, CalculateCosts, nullptr,
                                       nullptr);
    // Cleared only after the constructor has succeeded. Earlier, a throwing constructor would leak
    // the tree; without it, guard and filter would both free the tree.
    Owned.Tree = nullptr;
  } else {
    if (FilterCallBack == nullptr)
      DataEngine()->RaiseError(QORVEL_INVALIDFILTER, TErrorContext{.DatabaseName = GetProperDataDirectoryName(),
                                                                   .TableName = FTableName,
                                                                   .Message = "invalid filter specified"});
    Filter = std::make_unique<TFilter>(this, "", nullptr, false, UseExisting, CalculateCosts, ClientData,
                                       FilterCallBack);
  }
  // The unique_ptr keeps the filter until the handle exists. From the release on, the list holds a
  // plain pointer, and DropFilter or DropAllFilters deletes the object.
  FilterHandle = FFilterHandles->AddObject(Filter.get(), false);
  TFilter* Added = Filter.release();
  InsertFilter(Added, UseExisting);
  if (GetIsRemote()) RemoteAddFilter(Added, UseExisting, CalculateCosts);
}

// Keeps filters that build on existing bitmaps behind those that do not, each group in order of
// arrival. With A and E1 listed, where E1 uses existing bitmaps, a plain B gives A, B, E1.
// UpdateFilter relies on this when it reads the bitmaps before a filter.
void TDataCursor::InsertFilter(TFilter* Filter, bool UseExisting) {
  if (!UseExisting) {
    auto It = std::find_if(FFilters.begin(), FFilters.end(),
                           [](const TFilter* F) { return F != nullptr && F->FUseExistingBitmaps; });
    FFilters.insert(It, Filter);
  } else {
    FFilters.push_back(Filter);
  }
}

// Raises for an unknown handle and so does not return null. Callers must sort out handle 0, which
// means all filters, before calling.
TFilter* TDataCursor::FindFilter(int32_t FilterHandle) const {
  THandleObject* Object = FFilterHandles ? FFilterHandles->FindObject(FilterHandle) : nullptr;
  if (Object == nullptr) RaiseCursorError(QORVEL_NOSUCHFILTER);
  return static_cast<TFilter*>(Object);
}

// Only unlinks the filter; the caller deletes it. The pending set goes first, while the filter it
// belongs to still exists.
void TDataCursor::DeleteFilter(TFilter* Filter) {
  DiscardPendingFilterSet(Filter);
  FFilters.erase(std::remove(FFilters.begin(), FFilters.end(), Filter), FFilters.end());
}

void TDataCursor::DropAllFilters() {
  DiscardPendingFilterSet(nullptr);
  std::vector<TFilter*> All;
  // The list is emptied before the first delete, so it holds no pointer to a filter already
  // destroyed.
  All.swap(FFilters);
  for (TFilter* F : All) delete F;
  CheckForActiveFilters();
}

void TDataCursor::DropFilter(int32_t FilterHandle, bool NoRemoteCall) {
  if (GetIsRemote()) {
    int32_t ServerID = 0;
    if (FilterHandle == 0) {
      DropAllFilters();
    } else {
      TFilter* Filter = FindFilter(FilterHandle);
      // Read before the filter is deleted, since the request goes out afterwards. An ID of 0 tells
      // the server to drop all filters.
      ServerID = Filter->FRemoteID;
      DeleteFilter(Filter);
      delete Filter;
      CheckForActiveFilters();
    }
    if (!NoRemoteCall) RemoteFilterRequest(REQUEST_DROPFILTER, ServerID);
    return;
  }
  if (FilterHandle == 0) {
    DropAllFilters();
  } else {
    TFilter* Filter = FindFilter(FilterHandle);
    DeleteFilter(Filter);
    delete Filter;
    CheckForActiveFilters();
  }
  UnderReadLock(*this, [&] { RecombineFilters(); });
}

// Handle 0 activates all filters. A bad handle raises before anything has changed.
void TDataCursor::ActivateFilter(int32_t FilterHandle) {
  TFilter* Filter = FilterHandle == 0 ? nullptr : FindFilter(FilterHandle);
  // Another filter's pending set is built before this one joins it.
  if (!GetIsRemote()) CompleteFilterSet();
  if (Filter != nullptr)
    Filter->Activate();
  else
    ActivateAllFilters();
  // Must come before the evaluation, because the range's bounds set there depend on whether
  // filters are in effect.
  CheckForActiveFilters();
  if (GetIsRemote()) {
    RemoteFilterRequest(REQUEST_ACTIVATEFILTER, Filter != nullptr ? Filter->FRemoteID : 0);
    return;
  }
  UnderReadLock(*this, [&] { EvaluateActivatedFilter(Filter); });
}

void TDataCursor::EvaluateActivatedFilter(TFilter* Filter) {
  // The range's bounds first: with filters in effect they span the table.
  UpdateRange();
  const auto Start = std::chrono::steady_clock::now();
  // A filter active alone whose members can be told one at a time
  // delivers its first record without its whole set being built.
  if (Filter != nullptr && BeginPendingFilterSet(Filter)) {
    // On this path the combined bitmap and the keys are not rebuilt, since the set is still
    // pending. The measured time includes finding the first record, while below it covers only the
    // evaluation of the filters.
    RepositionCurrentRecord();
    FFilterExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return;
  }
  if (Filter != nullptr)
    UpdateFilter(Filter);
  else
    UpdateAllFilters();
  FFilterExecutionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  RebuildFilterBitmap();
  RebuildFilterKeys();
  RepositionCurrentRecord();
}

void TDataCursor::DeactivateFilter(int32_t FilterHandle) {
  TFilter* Filter = FilterHandle == 0 ? nullptr : FindFilter(FilterHandle);
  if (!GetIsRemote()) {
    // A pending set is useless once its own filter goes inactive. If it belongs to another filter,
    // it is still needed for the recombination and is built in full.
    if (Filter == nullptr || Filter == FPendingFilter)
      DiscardPendingFilterSet(Filter);
    else
      CompleteFilterSet();
  }
  if (Filter == nullptr)
    DeactivateAllFilters();
  else
    Filter->Deactivate();
  CheckForActiveFilters();
  if (GetIsRemote()) {
    RemoteFilterRequest(REQUEST_DEACTIVATEFILTER, Filter != nullptr ? Filter->FRemoteID : 0);
    return;
  }
  UnderReadLock(*this, [&] { RecombineFilters(); });
}

// Combines again after a filter was dropped or deactivated. No filter is evaluated here, as the
// ones left have not changed.
void TDataCursor::RecombineFilters() {
  // The range's bounds first: without filters in effect they are the
  // range's own again.
  UpdateRange();
  // Physical order with no filter active shows the live records.
  if (FFiltersInEffect && GetIsPhysicalNavigation() &&
      std::none_of(FFilters.begin(), FFilters.end(), [](const TFilter* F) { return F->FIsActive; }))
    RebuildLiveRecordBitmap();
  else
    RebuildFilterBitmap();
  RebuildFilterKeys();
  RepositionCurrentRecord();
}

// Gives a filter new values and evaluates that filter alone before combining again. An inactive
// filter takes the new values too, but UpdateFilter returns early for it.
void TDataCursor::ResetFilter(int32_t FilterHandle, uint8_t* RecordBuffer, void* ClientData,
                              pEvaluateFieldCallback FieldCallback, int32_t LocaleID) {
  if (GetIsRemote()) RemoteNotAvailable("Re-binding a filter");
  UnderReadLock(*this, [&] {
    TFilter* Filter = FindFilter(FilterHandle);
    Filter->ResetFilterExpression(RecordBuffer, ClientData, FieldCallback, LocaleID);
    UpdateFilter(Filter);
    RebuildFilterBitmap();
    RebuildFilterKeys();
    RepositionCurrentRecord();
  });
}

void TDataCursor::ActivateAllFilters() {
  for (TFilter* F : FFilters) F->Activate();
}

void TDataCursor::DeactivateAllFilters() {
  for (TFilter* F : FFilters) F->Deactivate();
}

// Physical navigation counts as a filter in effect even with an empty list. It must run after each
// change to the list or to a filter's active state.
void TDataCursor::CheckForActiveFilters() {
  FFiltersInEffect = GetIsPhysicalNavigation() ||
                     std::any_of(FFilters.begin(), FFilters.end(), [](const TFilter* F) { return F->FIsActive; });
}

// Fills one filter's bitmap from a starting set: the range's records or all slots, narrowed by
// earlier filters where allowed. The combined bitmap is not rebuilt here; callers do that
// afterwards.
void TDataCursor::UpdateFilter(TFilter* Filter) {
  // Its own pending set is what this evaluation replaces; another one's
  // is read below (the filters before it) and so is built first.
  if (Filter == FPendingFilter)
    DiscardPendingFilterSet(Filter);
  else
    CompleteFilterSet();
  if (!Filter->FIsActive) return;
  const int32_t Slots = FDataTable->GetPhysicalRecordsUsed();
  if (Slots <= 0) return;
  if (FFilterBitmap->BitCount() != Slots) FFilterBitmap->SetBitCount(Slots);
  TDataBitmap& Bitmap = *Filter->FFilterBitmap;
  bool AndMode = false;
  if (FRangeInEffect) {
    UpdateRangeBitmap();
    // Copied, because the filter narrows its own bitmap while the range's must stay whole.
    Bitmap.Assign(*FRangeBitmap);
    AndMode = true;
  } else {
    Bitmap.SetBitCount(FFilterBitmap->BitCount());
    Bitmap.SetBits();
  }
  // A filter that indexes answer only in part gains from testing fewer records. With range records
  // 2, 3, 5 and an earlier active filter holding 3, 5, 7, it starts from 3, 5.
  if (Filter->FOptimizeLevel != olFull && Filter->FUseExistingBitmaps) {
    bool First = !FRangeInEffect;
    for (TFilter* Before : FFilters) {
      if (Before == Filter) break;
      if (!Before->FIsActive) continue;
      // Without a range the bitmap has all bits set, so the first earlier filter's bits can simply
      // replace them. With a range they must be ANDed, or records outside the range would return.
      if (First)
        Bitmap.Assign(*Before->FFilterBitmap);
      else
        Bitmap.AndBits(*Before->FFilterBitmap);
      First = false;
    }
    // Right even when no earlier filter was active: the starting bits are then all set or the
    // range's own, and an AND keeps them correct.
    AndMode = true;
  }
  Filter->Update(AndMode ? eoAND : eoNOTDEFINED);
}

// Treats the list as one AND chain and folds the levels from the front, inactive filters included.
// Full, none, full gives partial, then partial again.
TOptimizeLevel TDataCursor::GetFilterOptimizeLevel() const {
  if (FFilters.empty()) return olNone;
  TOptimizeLevel Level = FFilters.front()->FOptimizeLevel;
  for (size_t I = 1; I < FFilters.size(); ++I) Level = EvaluateAndOptimizeLevels(Level, FFilters[I]->FOptimizeLevel);
  return Level;
}

}  // namespace qorvel
