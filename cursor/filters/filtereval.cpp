// Evaluation of one filter into its record bitmap: conditions rated as
// answerable from an index mark the records of their key ranges, AND, OR
// and NOT combine the partial bitmaps, and everything else is a record
// scan over the candidates.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "cursor/filters/filter.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "expr/exptoken.h"
#include "expr/filterprep.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "storage/fieldhelpers.h"

namespace qorvel {

namespace {

// Holds the cursor's index and its filters-in-effect flag for one scope and puts both back in the
// destructor, so the many early returns and any exception in the evaluation leave the cursor as it
// was found.
class TIndexPosRestore {
public:
  explicit TIndexPosRestore(TDataCursor& Cursor)
      : FCursor(Cursor), FIndexPos(Cursor.IndexPos()), FFilters(Cursor.FiltersInEffect()) {}
  // A change of index says whether filters are in effect by the order it
  // takes; the filters' own state comes back with the index.
  ~TIndexPosRestore() {
    // The index goes back first because changing it also alters the filters flag; the flag is then
    // written last so that the saved value is the one that stays.
    if (FCursor.IndexPos() != FIndexPos) FCursor.InternalSetIndexPos(FIndexPos);
    FCursor.SetFiltersInEffect(FFilters);
  }
  // A copy would restore the same cursor a second time, perhaps after other code had moved it on,
  // so copying is ruled out.
  TIndexPosRestore(const TIndexPosRestore&) = delete;
  TIndexPosRestore& operator=(const TIndexPosRestore&) = delete;

private:
  TDataCursor& FCursor;
  uint8_t FIndexPos;
  bool FFilters;
};

// Gives a branch its own bitmap to overwrite while the caller still needs the source, as the
// candidates or as the other half of an AND or OR.
TDataBitmap CopyOf(const TDataBitmap& Source) {
  TDataBitmap Copy;
  Copy.Assign(Source);
  return Copy;
}

// Field callback for trees that hold no column. It reports success without touching the token,
// because there is no record to read a value from.
bool NoRecordField(void*, uint8_t*, TExpToken*) { return true; }

// The bitmap of the last filter dropped on this thread, kept for the next
// one added: a filter added and dropped per query (a lookup per row of an
// outer loop) otherwise takes fresh memory for every record's bit and
// faults it in page by page. Beyond this many bits it is given back.
constexpr int32_t MaxSpareBits = 1 << 27;
// Plain pointers so that filters dropped while the thread's objects are
// being destroyed (a cursor in a static) still find them valid; the
// release object frees the spare at thread end and says so.
thread_local TDataBitmap* SpareBitmap = nullptr;
// Once this is set, GiveBackBitmap stops parking bitmaps, since nothing would run later on this
// thread to free them.
thread_local bool SpareReleased = false;
struct TSpareRelease {
  ~TSpareRelease() {
    delete SpareBitmap;
    SpareBitmap = nullptr;
    SpareReleased = true;
  }
};
thread_local TSpareRelease SpareRelease;

// Hands the spare over to the caller, or makes a new bitmap when there is none. The bit count may
// still be that of the previous filter, so a user has to set it before relying on any bit.
std::unique_ptr<TDataBitmap> TakeBitmap() {
  std::unique_ptr<TDataBitmap> Bitmap(SpareBitmap);
  // The slot is emptied because the unique_ptr now owns the bitmap; leaving the pointer would give
  // the next filter the same object and free it twice.
  SpareBitmap = nullptr;
  if (!Bitmap) return std::make_unique<TDataBitmap>();
  // As clear as a new one; its count is set before every use.
  Bitmap->ClearBits();
  return Bitmap;
}

// Keeps at most one bitmap per thread. When the slot is taken, the bitmap is too large or the
// thread is ending, the parameter still owns it and frees it on return. The limit of 1 << 27 bits
// is 134,217,728 record slots, or 16 MiB of bits.
void GiveBackBitmap(std::unique_ptr<TDataBitmap> Bitmap) {
  if (!Bitmap || SpareReleased || SpareBitmap != nullptr || Bitmap->BitCount() > MaxSpareBits) return;
  static_cast<void>(&SpareRelease);  // registers the release at thread end
  SpareBitmap = Bitmap.release();
}

// A comparison of a column with a non-null constant that one index range
// answers, as the evaluation below reads it: the column (unwrapped from
// its case fold), the index kind it asks for and its prefix length.
struct TIndexBound {
  // Column and Constant point into the filter's tree and are not owned here, so a bound must not
  // outlive the tree.
  const TExpToken* Column = nullptr;
  const TExpToken* Constant = nullptr;
  TExpOperator Op = eoNOTDEFINED;
  // Zero means that the whole value is compared; a prefix length comes only from an etCOMPARE
  // node.
  int32_t Partial = 0;
  bool CaseInsensitive = false;
};

// Fills Bound and returns true when Node is a fully optimised =, >, >=, < or <= between a plain
// column and a non-null constant. For a >= 5 it yields the column a, the constant 5, eoGE and
// Partial 0. On false, Bound may be half filled, so callers read it only after true. <> is refused
// because it needs two ranges or an inversion, not one interval.
bool IndexBoundOf(const TExpToken* Node, TIndexBound& Bound) {
  if (Node == nullptr || Node->FOptimizeLevel != olFull) return false;
  const TExpOperator Op = Node->FTokenOperator;
  if (Op != eoEQ && Op != eoGT && Op != eoGE && Op != eoLT && Op != eoLE) return false;
  const TExpToken* Left = Node->FLeftExpToken;
  if (Left == nullptr) return false;
  if (Node->FTokenType == etBINARY) {
    // A text search compared with a constant has the shape of a comparison but is answered by
    // EvaluateTextSearch, not by a key range of the column.
    if (IsTextSearchFunc(Left)) return false;
    // With a case-insensitive comparison the column may sit inside a case-folding function. The
    // index folds its keys itself, so the function is stripped and the column in its first
    // argument is used.
    Bound.Column = Node->FCaseInsensitive && IsCaseInsensitiveField(Left) ? Left->FArgumentExpTokens[0] : Left;
    Bound.CaseInsensitive = Node->FCaseInsensitive;
    Bound.Partial = 0;
  } else if (Node->FTokenType == etCOMPARE) {
    const bool Folded = Node->FCaseInsensitive && IsCaseInsensitiveField(Left);
    Bound.Column = Folded ? Left->FArgumentExpTokens[0] : Left;
    Bound.CaseInsensitive = Folded || Node->FCaseInsensitive;
    Bound.Partial = Node->FPartialLength;
  } else {
    return false;
  }
  const TExpToken* Constant = Node->FRightExpToken;
  // Both sides are checked for their kind here, so a caller may read Column->FFieldNumber without
  // a further test once this function has returned true.
  if (Bound.Column == nullptr || Bound.Column->FTokenType != etFIELD || Constant == nullptr ||
      Constant->FTokenType != etCONST || Constant->FIsNull || Constant->Value() == nullptr)
    return false;
  Bound.Constant = Constant;
  Bound.Op = Op;
  return true;
}

// The tree's columns bound to the table's record layout while one record
// scan runs (see TExpToken::FEvalFieldOwner): the plan then reads each
// record's values itself, the definition looked up and the bounds checked
// once per scan instead of once per record in the field callback. What
// the callback reads otherwise stays unbound: BLOBs, a column whose
// definition is not at its position, any column while computed fields
// are being calculated (the callback reads nothing then).
class TFieldReadBinding {
public:
  // Walks the tree with an explicit stack and binds each column that qualifies. A null root, as a
  // callback filter passes, binds nothing, and neither does a remote cursor.
  TFieldReadBinding(TDataCursor& C, TExpToken* Root) {
    if (Root == nullptr || C.GetIsRemote() || C.CalculatingFields()) return;
    const int32_t RecordSize = C.DataTable()->GetRecordSize();
    std::vector<TExpToken*> Work{Root};
    while (!Work.empty()) {
      TExpToken* N = Work.back();
      Work.pop_back();
      if (N->FLeftExpToken != nullptr) Work.push_back(N->FLeftExpToken);
      if (N->FRightExpToken != nullptr) Work.push_back(N->FRightExpToken);
      for (TExpToken* A : N->FArgumentExpTokens)
        if (A != nullptr) Work.push_back(A);
      // A column that already has an owner was bound by someone else. It is left out of FBound
      // too, so this object's destructor cannot unbind it early.
      if (N->FTokenType != etFIELD || N->FEvalFieldOwner != nullptr || N->FDataType == QORVEL_BLOB) continue;
      const uint16_t Number = N->FFieldNumber;
      // The record ID and record hash are stored without the leading flag byte that other columns
      // have, and their position in the definition list need not match FieldPos.
      const bool Pseudo = Number == RecordIDFieldNum || Number == RecordHashFieldNum;
      const TFieldDefinition* Definition = C.DataTable()->GetFieldDefinitionByPos(Number);
      if (Definition == nullptr || Definition->FieldNum != Number || (!Pseudo && Definition->FieldPos != Number))
        continue;
      const int32_t Offset = Definition->Offset;
      const int32_t Size = Definition->DataSize;
      // An ordinary column takes one flag byte plus its data. With Offset 10 and DataSize 4 it
      // needs 15 bytes of the record, while a pseudo column needs 14. A column that would reach
      // past the record stays with the callback.
      if ((Pseudo ? Offset : Offset + 1) + Size > RecordSize) continue;
      N->FEvalFieldAt = Offset;
      N->FEvalFieldSize = Size;
      N->FEvalFieldFlagged = !Pseudo;
      // The owner is what marks the column as bound, so it is set after the offset, size and flag
      // it vouches for.
      N->FEvalFieldOwner = &C;
      FBound.push_back(N);
    }
  }
  // Clearing the owner is enough to unbind, since the other values count only while an owner is
  // set. It also runs when the scan throws, so the tree is not left pointing at this cursor.
  ~TFieldReadBinding() {
    for (TExpToken* N : FBound) N->FEvalFieldOwner = nullptr;
  }
  TFieldReadBinding(const TFieldReadBinding&) = delete;
  TFieldReadBinding& operator=(const TFieldReadBinding&) = delete;

private:
  std::vector<TExpToken*> FBound;
};

}  // namespace

// Sets up either a callback filter, which needs no tree, or an expression filter, whose tree is
// rated and possibly rewritten here. Nothing is evaluated yet: the bitmap is filled by Update. For
// a remote cursor there is neither a rating nor a bitmap.
TFilter::TFilter(TDataCursor* Owner, const std::string& Expression, TExpToken* NextToken, bool FreeTokens,
                 bool UseExisting, bool CalculateCosts, void* ClientFilterData,
                 TDataCursor::pFilterCallback CallbackFilterFunction)
    : FDataCursor(Owner) {
  if (CallbackFilterFunction != nullptr) {
    FIsCallbackFilter = true;
    FCallbackFunction = CallbackFilterFunction;
    FClientData = ClientFilterData;
  } else {
    FFreeFilterTokens = FreeTokens;
    FFilterExpr = Expression;
    FFilterTokens = NextToken;
    if (!Owner->GetIsRemote() && FFilterTokens != nullptr) {
      try {
        // The rating after the rewrite meets the same conditions again.
        Owner->BeginKeptRatings();
        FOptimizeLevel = Owner->GetExpressionOptimizeLevel(FFilterTokens, CalculateCosts);
        FRewritten = TDataCursor::RewriteExpression(FFilterTokens, CalculateCosts);
        // The rewrite may have changed the tree, so the first rating no longer describes it, and
        // EvaluateFilter chooses between index and scan by the ratings on the nodes.
        if (FRewritten) FOptimizeLevel = Owner->GetExpressionOptimizeLevel(FFilterTokens, CalculateCosts);
        Owner->EndKeptRatings();
      } catch (...) {
        Owner->EndKeptRatings();
        // The destructor does not run for an object whose constructor throws, so a tree this
        // filter was to own has to be freed here.
        if (FFreeFilterTokens) FreeExpressionTokens(FFilterTokens);
        throw;
      }
    }
  }
  if (!Owner->GetIsRemote()) FFilterBitmap = TakeBitmap();
  FUseExistingBitmaps = UseExisting;
}

// The filter is taken out of the pending set and the handle list before its tree and bitmap go, so
// that neither can reach a half-destroyed filter. A tree that was passed in without FreeTokens
// stays with its owner.
TFilter::~TFilter() {
  if (FDataCursor != nullptr) FDataCursor->DiscardPendingFilterSet(this);
  if (FDataCursor != nullptr && FDataCursor->FilterHandles() && Handle() != 0)
    FDataCursor->FilterHandles()->RemoveObject(this, false);
  if (FFreeFilterTokens) FreeExpressionTokens(FFilterTokens);
  GiveBackBitmap(std::move(FFilterBitmap));
  FIsActive = false;
  FOptimizeLevel = olNone;
}

// Starts by dropping the key bound and collected keys of the previous evaluation, as they describe
// the old result. A callback filter ends up without a bound, because its records are found by a
// scan.
void TFilter::Update(TExpOperator UpperOperator) {
  FHasKeyBound = false;
  FBoundKeysFresh = false;
  FBoundKeys.clear();
  // Taken before the evaluation switches indexes; KeyCollector and NoteKeyBound compare against it
  // to tell whether a walk ran on the cursor's own index.
  FUpdateIndexPos = FDataCursor->IndexPos();
  if (FIsCallbackFilter) {
    FOptimizeLevel = olNone;
    BuildNonIndexedBitmap(*FFilterBitmap, nullptr, UpperOperator, FClientData, FCallbackFunction);
  } else {
    // The top node is the first that may give the bound. EvaluateFilter takes this mark off and
    // passes it down only through AND.
    FKeyBoundNode = FFilterTokens;
    try {
      EvaluateFilter(*FFilterBitmap, FFilterTokens, UpperOperator);
    } catch (...) {
      // Both marks belong to this evaluation alone. Left set after an exception, they would let an
      // unrelated walk record its range as the bound of this filter.
      FKeyBoundNode = nullptr;
      FNoteKeyBound = false;
      throw;
    }
    FKeyBoundNode = nullptr;
    FNoteKeyBound = false;
  }
}

// Records the range just walked, if the walk was announced through FNoteKeyBound. It clears that
// flag, so one announcement gives at most one bound. It must be called while the cursor is still
// on the walked index, as the index position and key size are read from the cursor.
void TFilter::NoteKeyBound(const uint8_t* Low, const uint8_t* High) {
  if (!FNoteKeyBound) return;
  FNoteKeyBound = false;
  TDataCursor& C = *FDataCursor;
  FHasKeyBound = true;
  FKeyBoundIndexPos = C.IndexPos();
  // Only the key's own bytes are ever compared.
  FKeyBoundLow.assign(Low, Low + C.KeySize());
  FKeyBoundHigh.assign(High, High + C.KeySize());
  // The keys are usable for the rebuilt key list only if they belong to the index the cursor
  // returns to. The two stamps let a later reader see whether the table has changed since.
  if (C.IndexPos() == FUpdateIndexPos && !FBoundKeys.empty()) {
    FBoundKeysFresh = true;
    FBoundDataStamp = C.DataTable()->GetLastDataUpdateStamp();
    FBoundIndexStamp = C.DataTable()->GetLastIndexUpdateStamp();
  }
}

// Call this before the walk and NoteKeyBound after it. It empties FBoundKeys even when it returns
// null, so keys of an earlier walk cannot be taken for this one's. MaxKeys is set only along with
// a non-null result.
std::vector<uint8_t>* TFilter::KeyCollector(size_t& MaxKeys) {
  TDataCursor& C = *FDataCursor;
  FBoundKeys.clear();
  if (!FNoteKeyBound || C.IndexPos() != FUpdateIndexPos) return nullptr;
  // As many keys as a set may have and still get a key list.
  const double Slots = double(std::max(C.DataTable()->GetPhysicalRecordsUsed(), 0));
  // The threshold is a percentage of the record slots. With a threshold of 10 and 2000 slots the
  // limit is 201 keys; the added one keeps it above zero for an empty table.
  MaxKeys = size_t(double(DataEngine()->FFilterIndexThreshhold) * Slots / 100.0) + 1;
  return &FBoundKeys;
}

// Tests a single record against the filter without a full Update. Record numbers start at 1, so
// with 100 slots the numbers 1 to 100 are accepted and others give false.
bool TFilter::VerifyRecord(int32_t RecordToVerify, uint8_t* RecordBuffer) {
  const int32_t Slots = FDataCursor->DataTable()->GetPhysicalRecordsUsed();
  // The table may have gained slots since the last evaluation, and the new record's bit has to
  // exist before it can be set.
  if (FFilterBitmap->BitCount() != Slots) FFilterBitmap->SetBitCount(Slots);
  if (RecordToVerify < 1 || RecordToVerify > Slots) return false;
  // The record is entered as a candidate first, matching the rule that a set bit on entry means
  // the record is to be judged.
  FFilterBitmap->SetBit(RecordToVerify);
  return FDataCursor->EvaluateFilterForRecord(RecordBuffer, RecordToVerify, *FFilterBitmap,
                                              FIsCallbackFilter ? nullptr : FFilterTokens, FClientData,
                                              FCallbackFunction);
}

// The bitmap is not resized here: a record past its end has no bit yet and so nothing to clear.
void TFilter::DeleteRecord(int32_t RecordDeleted) {
  if (RecordDeleted >= 1 && RecordDeleted <= FFilterBitmap->BitCount()) FFilterBitmap->ClearBit(RecordDeleted);
}

void TFilter::ResetFilterExpression(uint8_t* RecordBuffer, void* ClientData, pEvaluateFieldCallback FieldCallback,
                                    int32_t LocaleID) {
  ResetNextFilterToken(FFilterTokens, RecordBuffer, ClientData, FieldCallback, LocaleID);
}

// Goes through the tree to each constant with a linked outer expression and gives it a fresh
// value. Only the constants change; the bitmap keeps the result of the old values until the filter
// is evaluated again.
void TFilter::ResetNextFilterToken(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData,
                                   pEvaluateFieldCallback FieldCallback, int32_t LocaleID) {
  if (Node == nullptr) return;
  switch (Node->FTokenType) {
    case etUNARY: ResetNextFilterToken(Node->FLeftExpToken, RecordBuffer, ClientData, FieldCallback, LocaleID); break;
    case etBINARY:
    case etCOMPARE:
      ResetNextFilterToken(Node->FLeftExpToken, RecordBuffer, ClientData, FieldCallback, LocaleID);
      ResetNextFilterToken(Node->FRightExpToken, RecordBuffer, ClientData, FieldCallback, LocaleID);
      break;
    // These nodes keep their operands in the argument list rather than in the left and right
    // links, so BETWEEN and IN bounds are reached here.
    case etEXTBINARY:
    case etFUNC:
      for (int32_t I = 0; I < Node->ArgumentCount(); ++I)
        ResetNextFilterToken(Node->GetArgumentExpToken(I), RecordBuffer, ClientData, FieldCallback, LocaleID);
      break;
    case etCONST:
      if (Node->FParamExpToken != nullptr) {
        TExpressionEvaluation* Evaluation = GetExpressionEvaluation();
        // Without an evaluator the constant keeps the value it had.
        if (Evaluation == nullptr) break;
        // The outer values come through the field callback: no record of
        // this table is read.
        TExpToken* Value = EvaluateConstant(Node, Node->FParamExpToken, [&](TExpToken* SubTree) {
          Evaluation->EvaluateExpressionToken(SubTree, nullptr, ClientData, FieldCallback, LocaleID);
        });
        // The value is copied into the existing node so that pointers to it in the tree stay
        // valid; the temporary token is then freed here.
        Node->CopyValue(*Value);
        FreeExpressionTokens(Value);
      }
      break;
    default: break;
  }
}

// The binding is a local so that the columns are bound for exactly as long as the scan runs, and
// are released if it throws. For a callback filter Node is null and nothing is bound.
void TFilter::BuildNonIndexedBitmap(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator,
                                    void* ClientData, TDataCursor::pFilterCallback Callback) {
  const TFieldReadBinding Binding(*FDataCursor, Node);
  FDataCursor->NavigateNonIndexedRecords(Bitmap, Node, UpperOperator, ClientData, Callback);
}

// Needed after SetBits or NotBits, which turn bits on without regard to whether the slot holds a
// live record.
void TFilter::BuildNonDeletedBitmap(TDataBitmap& Bitmap) { FDataCursor->NavigateNonDeletedRecords(Bitmap); }

// Evaluates one node by recursion: leaves walk an index or scan, and inner nodes combine the
// bitmaps. UpperOperator tells the node how its result will be used. A result may hold records
// outside the incoming candidates, so the AND branch cuts it back itself. An empty bitmap or a
// null node leaves everything as it is.
void TFilter::EvaluateFilter(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator) {
  if (Bitmap.BitCount() == 0 || Node == nullptr) return;
  TDataCursor& C = *FDataCursor;
  // Each level restores the index it found, so one term's choice of index does not leak into its
  // sibling or out to the cursor.
  TIndexPosRestore Keep(C);
  // A condition without columns has the same answer for each record, so it is worked out once. A
  // NULL result counts as false.
  if (!ContainsFields(Node)) {
    TExpressionEvaluation* Evaluation = GetExpressionEvaluation();
    bool Result = false;
    if (Evaluation != nullptr) {
      Evaluation->EvaluateExpressionToken(Node, nullptr, &C, NoRecordField, C.LocaleID());
      uint16_t Value = 0;
      if (!Node->FIsNull && Node->Value() != nullptr) std::memcpy(&Value, Node->Value(), sizeof(Value));
      Result = VerifyWordBool(Value) != 0;
    }
    if (!Result) {
      Bitmap.ClearBits();
    } else if (UpperOperator != eoAND) {
      // Under AND a true condition can leave the candidates as they are. Elsewhere it must stand
      // for each live record, so all bits are set and the deleted slots taken out.
      Bitmap.SetBits();
      BuildNonDeletedBitmap(Bitmap);
    }
    return;
  }
  // Whether this node's index walk may bound the whole result (see
  // NoteKeyBound): the top node, and down the terms of a top AND chain.
  const bool MayBound = Node == FKeyBoundNode;
  // The mark is taken off so that a term under OR or NOT cannot claim it: such a term's range need
  // not hold the whole result. Under AND it does, since a record that passes the AND passes both
  // terms.
  FKeyBoundNode = nullptr;
  const TExpOperator Op = Node->FTokenOperator;
  const bool IsLike = Node->FTokenType == etEXTBINARY && (Op == eoLIKE || Op == eoNOTLIKE);
  // LIKE and NOT LIKE are scanned whatever their rating, as the index branches below have no case
  // for them.
  if (Node->FOptimizeLevel == olNone || IsLike) {
    BuildNonIndexedBitmap(Bitmap, Node, UpperOperator, nullptr, nullptr);
    return;
  }
  auto InnerColumn = [&](const TExpToken* Operand) -> const TExpToken* {
    if (Node->FCaseInsensitive && Operand != nullptr && IsCaseInsensitiveField(Operand))
      return Operand->FArgumentExpTokens[0];
    return Operand;
  };
  switch (Node->FTokenType) {
    case etUNARY: {
      // The operand is evaluated on a copy, then inverted. With slots 1 to 4, slot 3 deleted and
      // an operand that passes record 1, inversion gives 2, 3 and 4; the last step is there to
      // drop slot 3.
      if (Op == eoNOT) {
        TDataBitmap Copy = CopyOf(Bitmap);
        EvaluateFilter(Copy, Node->FLeftExpToken, eoNOT);
        Bitmap.Assign(Copy);
        Bitmap.NotBits();
        BuildNonDeletedBitmap(Bitmap);
      } else if (Op == eoMINUS || Op == eoPLUS) {
        TDataBitmap Copy = CopyOf(Bitmap);
        EvaluateFilter(Copy, Node->FLeftExpToken, Op);
        Bitmap.Assign(Copy);
      }
      return;
    }
    case etBINARY: {
      if (Op == eoAND) {
        // Two bounds on one column (a >= x AND a < y) are one key range:
        // walking it once visits only the keys of the result, where each
        // bound alone may hold most of the index.
        TIndexBound LeftBound, RightBound;
        // Set before the attempt because BuildIndexedIntersection uses it up when it succeeds. The
        // order of the tests matters: the bounds must be valid before their columns are compared,
        // and the cursor must be on the index before keys are built for it.
        FNoteKeyBound = MayBound;
        if (IndexBoundOf(Node->FLeftExpToken, LeftBound) && IndexBoundOf(Node->FRightExpToken, RightBound) &&
            LeftBound.Column->FFieldNumber == RightBound.Column->FFieldNumber &&
            LeftBound.CaseInsensitive == RightBound.CaseInsensitive &&
            C.ChangeToIndexForFields(LeftBound.Column->FFieldNumber, LeftBound.CaseInsensitive, false) &&
            BuildIndexedIntersection(Bitmap, LeftBound.Op, RightBound.Op, LeftBound.Column, LeftBound.Constant,
                                     RightBound.Constant, LeftBound.Partial, RightBound.Partial))
          return;
        // The single range did not apply. The flag is withdrawn, and the terms get their chance at
        // the bound through FKeyBoundNode instead.
        FNoteKeyBound = false;
        TDataBitmap A = CopyOf(Bitmap);
        if (MayBound) FKeyBoundNode = Node->FLeftExpToken;
        EvaluateFilter(A, Node->FLeftExpToken, eoAND);
        A.AndBits(Bitmap);
        // The right term starts from the survivors of the left, so a scan has fewer candidates. If
        // candidates 1 to 4 leave 2 and 3 on the left, and the right passes 3 and 4, the final AND
        // gives 3.
        TDataBitmap B = CopyOf(A);
        // One bound is enough, so the right term is asked only if the left gave none.
        if (MayBound && !FHasKeyBound) FKeyBoundNode = Node->FRightExpToken;
        EvaluateFilter(B, Node->FRightExpToken, eoAND);
        B.AndBits(A);
        Bitmap.Assign(B);
        return;
      }
      if (Op == eoOR) {
        TDataBitmap A = CopyOf(Bitmap);
        EvaluateFilter(A, Node->FLeftExpToken, eoOR);
        TDataBitmap B = CopyOf(A);
        // The right term has to see records that the left rejected. If the left passes record 1
        // and the right would pass 1 and 4, starting from the left's result would lose 4. The copy
        // serves to give B the right size.
        B.SetBits();
        EvaluateFilter(B, Node->FRightExpToken, eoOR);
        B.OrBits(A);
        Bitmap.Assign(B);
        return;
      }
      // Relies on the comparison operators lying together in the enumeration from eoEQ to eoLE.
      // Any other operator leaves the bitmap unchanged.
      if (Op < eoEQ || Op > eoLE) return;
      if (IsTextSearchFunc(Node->FLeftExpToken)) {
        EvaluateTextSearch(Bitmap, Node, UpperOperator);
        return;
      }
      const TExpToken* Column = InnerColumn(Node->FLeftExpToken);
      if (Column == nullptr || Column->FTokenType != etFIELD) return;
      // The rating was made earlier; if no index can be selected for the column now, the condition
      // is answered by a scan instead.
      if (!C.ChangeToIndexForFields(Column->FFieldNumber, Node->FCaseInsensitive, false)) {
        BuildNonIndexedBitmap(Bitmap, Node, UpperOperator, nullptr, nullptr);
        return;
      }
      FNoteKeyBound = MayBound;
      BuildIndexedBitmap(Bitmap, Op, Column, Node->FRightExpToken, 0);
      // BuildIndexedBitmap can return without noting a bound, as for <> or a NULL constant.
      // Clearing the flag keeps a later walk from using this permission.
      FNoteKeyBound = false;
      return;
    }
    case etCOMPARE: {
      const TExpToken* Left = Node->FLeftExpToken;
      const bool Folded = Node->FCaseInsensitive && Left != nullptr && IsCaseInsensitiveField(Left);
      const TExpToken* Column = Folded ? Left->FArgumentExpTokens[0] : Left;
      if (Column == nullptr || Column->FTokenType != etFIELD) return;
      if (!C.ChangeToIndexForFields(Column->FFieldNumber, Folded || Node->FCaseInsensitive, false)) {
        BuildNonIndexedBitmap(Bitmap, Node, UpperOperator, nullptr, nullptr);
        return;
      }
      FNoteKeyBound = MayBound;
      // Differs from the plain comparison in passing the node's prefix length, so that only the
      // leading part of the string has to match.
      BuildIndexedBitmap(Bitmap, Op, Column, Node->FRightExpToken, Node->FPartialLength);
      FNoteKeyBound = false;
      return;
    }
    case etEXTBINARY: {
      const bool Between = Op == eoBETWEEN || Op == eoNOTBETWEEN;
      const bool In = Op == eoIN || Op == eoNOTIN;
      if (!Between && !In) return;
      const TExpToken* Column = InnerColumn(Node->GetArgumentExpToken(0));
      if (Column == nullptr || Column->FTokenType != etFIELD) return;
      if (!C.ChangeToIndexForFields(Column->FFieldNumber, Node->FCaseInsensitive, false)) {
        BuildNonIndexedBitmap(Bitmap, Node, UpperOperator, nullptr, nullptr);
        return;
      }
      if (Between) {
        FNoteKeyBound = MayBound;
        BuildIndexedRangeBitmap(Bitmap, Op, Column, Node->GetArgumentExpToken(1), Node->GetArgumentExpToken(2));
        FNoteKeyBound = false;
        return;
      }
      // Each list value is looked up from a fresh copy of the candidates. IN joins the results: if
      // 3 gives records 1 and 4 and 5 gives record 2, a IN (3, 5) gives 1, 2 and 4. NOT IN
      // intersects the records that differ from each value. No bound is noted, because the values
      // form several ranges.
      TDataBitmap Result;
      for (int32_t I = 1; I < Node->ArgumentCount(); ++I) {
        TDataBitmap Work = CopyOf(Bitmap);
        BuildIndexedBitmap(Work, Op == eoIN ? eoEQ : eoNE, Column, Node->GetArgumentExpToken(I), 0);
        // Result has no size or content before the first value, so it is assigned rather than
        // combined.
        if (I == 1)
          Result.Assign(Work);
        else if (Op == eoIN)
          Result.OrBits(Work);
        else
          Result.AndBits(Work);
      }
      if (Node->ArgumentCount() > 1) Bitmap.Assign(Result);
      return;
    }
    default: return;
  }
}

namespace {

// The constant's key of the current index: flag and prepared value; false
// (an all-zero NULL key) when the constant is missing or NULL.
bool ConstantKey(TDataCursor& C, const TFieldDefinition& Field, const TExpToken* Constant, uint8_t* Key) {
  // The cursor must already be on the index to be walked, because the key is folded according to
  // that index. Key must have room for MaxKeySize bytes.
  std::memset(Key, 0, MaxKeySize);
  if (Constant == nullptr || Constant->FIsNull || Constant->Value() == nullptr) return false;
  Key[0] = 1;
  PrepareDataForIndex(Field, Constant->Value(), Key, C.KeyCaseInsensitive(), C.LocaleID());
  return true;
}

}  // namespace

// Marks the records whose key satisfies one comparison. The cursor must already be on an index of
// the column. Most cases are one range; <> with a value takes two ranges, or an inverted prefix
// range.
void TFilter::BuildIndexedBitmap(TDataBitmap& Bitmap, TExpOperator Operator, const TExpToken* Column,
                                 const TExpToken* Constant, int32_t PartialLength) {
  TDataCursor& C = *FDataCursor;
  const TFieldDefinition* Field = C.DataTable()->GetFieldDefinitionByNumber(Column->FFieldNumber);
  if (Field == nullptr) C.RaiseCursorError(QORVEL_INVALIDFIELDNAME);
  const bool IsString = Field->DataType == QORVEL_STRING;
  const int32_t IndexedSize = GetIndexedSize(*Field);
  // The prefix may be at most one less than the indexed size: with a size of 21, a length of 30
  // becomes 20. The inner max keeps the upper limit from going below zero.
  PartialLength = std::clamp(PartialLength, 0, std::max(IndexedSize - 1, 0));
  std::array<uint8_t, MaxKeySize> Low{}, High{};
  const bool IsNull = !ConstantKey(C, *Field, Constant, Low.data());
  // Nothing is less than NULL, and for types other than strings nothing is greater either. A
  // string > NULL goes on to a range of its own.
  if (IsNull && ((!IsString && (Operator == eoGT || Operator == eoLT)) || (IsString && Operator == eoLT))) {
    Bitmap.ClearBits();
    return;
  }
  if (Operator != eoNE || IsNull) {
    // Low goes in holding the constant's key; the call turns Low and High into the two ends of the
    // range for the operator.
    C.BuildRangeFromConstant(Operator, Field->DataType, IndexedSize, PartialLength, Low.data(), High.data(), IsNull,
                             false);
    size_t MaxKeys = 0;
    // A NULL constant gets neither a collector nor a bound, so only ranges built from real values
    // are noted.
    std::vector<uint8_t>* Collector = IsNull ? nullptr : KeyCollector(MaxKeys);
    C.NavigateIndexedRecords(Low.data(), High.data(), Bitmap, Collector, MaxKeys);
    if (!IsNull) NoteKeyBound(Low.data(), High.data());
    return;
  }
  // For <> on a prefix, the range of the prefix itself is walked and the result turned round,
  // after which deleted slots have to be taken out again.
  if (PartialLength != 0) {
    C.BuildRangeFromConstant(eoNE, Field->DataType, IndexedSize, PartialLength, Low.data(), High.data(), false,
                             false);
    C.NavigateIndexedRecords(Low.data(), High.data(), Bitmap);
    Bitmap.NotBits();
    BuildNonDeletedBitmap(Bitmap);
    return;
  }
  // a <> 5 is walked as a < 5 and a > 5. Low2 takes the constant's key now, since building the
  // first range may change Low.
  std::array<uint8_t, MaxKeySize> Low2 = Low, High2{};
  C.BuildRangeFromConstant(eoLT, Field->DataType, IndexedSize, 0, Low.data(), High.data(), false, true);
  C.BuildRangeFromConstant(eoGT, Field->DataType, IndexedSize, 0, Low2.data(), High2.data(), false, true);
  // Copied before the first walk overwrites Bitmap, so that both walks start from the same
  // candidates.
  TDataBitmap Above = CopyOf(Bitmap);
  C.NavigateIndexedRecords(Low.data(), High.data(), Bitmap);
  C.NavigateIndexedRecords(Low2.data(), High2.data(), Above);
  Bitmap.OrBits(Above);
}

// Walks the overlap of two ranges of the current index. Each return of false comes before Bitmap
// is touched, so the caller can still evaluate the two terms one by one.
bool TFilter::BuildIndexedIntersection(TDataBitmap& Bitmap, TExpOperator LeftOperator, TExpOperator RightOperator,
                                       const TExpToken* Column, const TExpToken* LeftConstant,
                                       const TExpToken* RightConstant, int32_t LeftPartial, int32_t RightPartial) {
  TDataCursor& C = *FDataCursor;
  const TFieldDefinition* Field = C.DataTable()->GetFieldDefinitionByNumber(Column->FFieldNumber);
  if (Field == nullptr) return false;
  const int32_t IndexedSize = GetIndexedSize(*Field);
  std::array<uint8_t, MaxKeySize> Low{}, High{}, Low2{}, High2{};
  if (!ConstantKey(C, *Field, LeftConstant, Low.data()) || !ConstantKey(C, *Field, RightConstant, Low2.data()))
    return false;
  auto Clamp = [&](int32_t Partial) { return std::clamp(Partial, 0, std::max(IndexedSize - 1, 0)); };
  C.BuildRangeFromConstant(LeftOperator, Field->DataType, IndexedSize, Clamp(LeftPartial), Low.data(), High.data(),
                           false, false);
  C.BuildRangeFromConstant(RightOperator, Field->DataType, IndexedSize, Clamp(RightPartial), Low2.data(),
                           High2.data(), false, false);
  // Both ranges are intervals of the index's order: their common part runs
  // from the higher low key to the lower high key.
  if (C.CompareKeys(Low2.data(), Low.data(), C.KeySize()) > 0) Low.swap(Low2);
  if (C.CompareKeys(High2.data(), High.data(), C.KeySize()) < 0) High.swap(High2);
  // The walk works on a copy so that the original candidates remain for the AND that follows.
  TDataBitmap Range = CopyOf(Bitmap);
  size_t MaxKeys = 0;
  std::vector<uint8_t>* Collector = KeyCollector(MaxKeys);
  C.NavigateIndexedRecords(Low.data(), High.data(), Range, Collector, MaxKeys);
  NoteKeyBound(Low.data(), High.data());
  Range.AndBits(Bitmap);
  Bitmap.Assign(Range);
  return true;
}

// Answers BETWEEN as one range and NOT BETWEEN as the two ranges outside it. The cursor must
// already be on an index of the column.
void TFilter::BuildIndexedRangeBitmap(TDataBitmap& Bitmap, TExpOperator Operator, const TExpToken* Column,
                                      const TExpToken* LowConstant, const TExpToken* HighConstant) {
  TDataCursor& C = *FDataCursor;
  const TFieldDefinition* Field = C.DataTable()->GetFieldDefinitionByNumber(Column->FFieldNumber);
  if (Field == nullptr) C.RaiseCursorError(QORVEL_INVALIDFIELDNAME);
  const bool IsString = Field->DataType == QORVEL_STRING;
  const int32_t IndexedSize = GetIndexedSize(*Field);
  std::array<uint8_t, MaxKeySize> Low{}, High{};
  const bool LowNull = !ConstantKey(C, *Field, LowConstant, Low.data());
  const bool HighNull = !ConstantKey(C, *Field, HighConstant, High.data());
  // For types other than strings, a single NULL bound means that no record passes, with NOT
  // BETWEEN as well as BETWEEN. A string column continues with the all-zero key in place of the
  // NULL.
  if (!IsString && LowNull != HighNull) {
    Bitmap.ClearBits();
    return;
  }
  if (Operator == eoNOTBETWEEN) {
    // NOT BETWEEN 10 AND 20 is the union of a < 10 and a > 20. Low2 starts as the upper constant's
    // key, because the range for > is built from its low buffer.
    std::array<uint8_t, MaxKeySize> High1{}, Low2 = High, High2{};
    C.BuildRangeFromConstant(eoLT, Field->DataType, IndexedSize, 0, Low.data(), High1.data(), LowNull, true);
    C.BuildRangeFromConstant(eoGT, Field->DataType, IndexedSize, 0, Low2.data(), High2.data(), HighNull, true);
    TDataBitmap Above = CopyOf(Bitmap);
    C.NavigateIndexedRecords(Low.data(), High1.data(), Bitmap);
    C.NavigateIndexedRecords(Low2.data(), High2.data(), Above);
    Bitmap.OrBits(Above);
    return;
  }
  C.BuildRangeFromConstant(eoBETWEEN, Field->DataType, IndexedSize, 0, Low.data(), High.data(), LowNull && HighNull,
                           false);
  size_t MaxKeys = 0;
  // The range is offered as a bound only when both constants have a value, the same rule as for a
  // single comparison.
  std::vector<uint8_t>* Collector = !LowNull && !HighNull ? KeyCollector(MaxKeys) : nullptr;
  C.NavigateIndexedRecords(Low.data(), High.data(), Bitmap, Collector, MaxKeys);
  if (!LowNull && !HighNull) NoteKeyBound(Low.data(), High.data());
}

// -- What a pending set may rely on ------------------------------------------------------------------

bool TFilter::EvaluatesRecordByRecord() const {
  const TExpToken* Node = FFilterTokens;
  // A condition without columns is evaluated once and not by a scan, so it does not count here; a
  // callback filter is refused as well.
  if (FIsCallbackFilter || Node == nullptr || !ContainsFields(Node)) return false;
  // As EvaluateFilter decides for the top node: no index, or LIKE.
  const TExpOperator Op = Node->FTokenOperator;
  const bool IsLike = Node->FTokenType == etEXTBINARY && (Op == eoLIKE || Op == eoNOTLIKE);
  // Must stay in step with the test in EvaluateFilter that picks the scan. If one changes alone, a
  // pending set would rely on a scan that does not take place.
  return Node->FOptimizeLevel == olNone || IsLike;
}

// Works out the range without walking it or changing the bitmap. On false the output vectors are
// untouched. Unlike the bound noted by Update, which may come from one term of an AND, this range
// has to be the whole condition.
bool TFilter::OwnIndexKeyRange(std::vector<uint8_t>& LowKey, std::vector<uint8_t>& HighKey) {
  TDataCursor& C = *FDataCursor;
  const TExpToken* Node = FFilterTokens;
  if (FIsCallbackFilter || Node == nullptr || C.GetIsPhysicalNavigation() || !ContainsFields(Node)) return false;
  if (Node->FOptimizeLevel == olNone) return false;
  const uint8_t Own = C.IndexPos();
  // The index is switched below to see which one the evaluation would use; each return, true or
  // false, switches it back.
  TIndexPosRestore Keep(C);
  // Only a key's own bytes are ever read.
  std::array<uint8_t, MaxKeySize> Low, High;
  // The buffers start uninitialised and only KeySize bytes are cleared. That size stays right
  // later on because the code goes on only if the chosen index is the cursor's own. Low is cleared
  // by KeyOf.
  std::memset(High.data(), 0, C.KeySize());
  auto Clamp = [](int32_t Partial, int32_t IndexedSize) { return std::clamp(Partial, 0, std::max(IndexedSize - 1, 0)); };
  // ConstantKey's key, with only the key's own bytes cleared first.
  auto KeyOf = [&](const TFieldDefinition& Field, const TExpToken* Constant, uint8_t* Key) {
    std::memset(Key, 0, C.KeySize());
    if (Constant == nullptr || Constant->FIsNull || Constant->Value() == nullptr) return false;
    Key[0] = 1;
    PrepareDataForIndex(Field, Constant->Value(), Key, C.KeyCaseInsensitive(), C.LocaleID());
    return true;
  };
  // The same choices, in the same order, as EvaluateFilter and the index
  // walks it calls: two bounds on one column as one range, or one bound.
  TIndexBound LeftBound, RightBound, Bound;
  if (Node->FTokenType == etBINARY && Node->FTokenOperator == eoAND) {
    // An AND of other terms is refused even if one of them has a usable range, because the other
    // term would still have to be checked.
    if (!IndexBoundOf(Node->FLeftExpToken, LeftBound) || !IndexBoundOf(Node->FRightExpToken, RightBound) ||
        LeftBound.Column->FFieldNumber != RightBound.Column->FFieldNumber ||
        LeftBound.CaseInsensitive != RightBound.CaseInsensitive)
      return false;
    // An index for the column may exist and still not be the cursor's own, so the position is
    // compared after the switch.
    if (!C.ChangeToIndexForFields(LeftBound.Column->FFieldNumber, LeftBound.CaseInsensitive, false) ||
        C.IndexPos() != Own)
      return false;
    const TFieldDefinition* Field = C.DataTable()->GetFieldDefinitionByNumber(LeftBound.Column->FFieldNumber);
    if (Field == nullptr) return false;
    const int32_t IndexedSize = GetIndexedSize(*Field);
    std::array<uint8_t, MaxKeySize> Low2, High2;
    std::memset(High2.data(), 0, C.KeySize());
    if (!KeyOf(*Field, LeftBound.Constant, Low.data()) ||
        !KeyOf(*Field, RightBound.Constant, Low2.data()))
      return false;
    C.BuildRangeFromConstant(LeftBound.Op, Field->DataType, IndexedSize, Clamp(LeftBound.Partial, IndexedSize),
                             Low.data(), High.data(), false, false);
    C.BuildRangeFromConstant(RightBound.Op, Field->DataType, IndexedSize, Clamp(RightBound.Partial, IndexedSize),
                             Low2.data(), High2.data(), false, false);
    // Only the keys' own bytes count: the rest of the buffers stays.
    if (C.CompareKeys(Low2.data(), Low.data(), C.KeySize()) > 0) std::copy_n(Low2.begin(), C.KeySize(), Low.begin());
    if (C.CompareKeys(High2.data(), High.data(), C.KeySize()) < 0)
      std::copy_n(High2.begin(), C.KeySize(), High.begin());
  } else if (IndexBoundOf(Node, Bound)) {
    if (Node->FTokenType == etBINARY && IsTextSearchFunc(Node->FLeftExpToken)) return false;
    if (!C.ChangeToIndexForFields(Bound.Column->FFieldNumber, Bound.CaseInsensitive, false) || C.IndexPos() != Own)
      return false;
    const TFieldDefinition* Field = C.DataTable()->GetFieldDefinitionByNumber(Bound.Column->FFieldNumber);
    if (Field == nullptr) return false;
    const int32_t IndexedSize = GetIndexedSize(*Field);
    if (!KeyOf(*Field, Bound.Constant, Low.data())) return false;
    // The prefix length is passed on for an etCOMPARE node only, as EvaluateFilter does; a plain
    // comparison uses 0.
    C.BuildRangeFromConstant(Bound.Op, Field->DataType, IndexedSize,
                             Node->FTokenType == etCOMPARE ? Clamp(Bound.Partial, IndexedSize) : 0, Low.data(),
                             High.data(), false, false);
  } else {
    return false;
  }
  // Copied while the cursor is still on the index, as the length comes from its key size.
  LowKey.assign(Low.begin(), Low.begin() + C.KeySize());
  HighKey.assign(High.begin(), High.begin() + C.KeySize());
  return true;
}

}  // namespace qorvel
