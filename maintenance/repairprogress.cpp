/*
 * Turns done/total counts into throttled percent reports on a cursor; the last percent sent is
 * shared state that lets At and Finish hold back repeats.
 */
#include "maintenance/repairprogress.h"

#include <algorithm>

#include "cursor/datacursor.h"

namespace qorvel {

TSteppedProgress::TSteppedProgress(TDataCursor& Cursor, std::string Step, int32_t StepPercent)
    : FCursor(Cursor), FStep(std::move(Step)), FStepPercent(std::max<int32_t>(StepPercent, 1)) {}

void TSteppedProgress::At(int64_t Done, int64_t Total) {
  if (Total <= 0) return;
  const int32_t Percent = int32_t(std::clamp<int64_t>(Done * 100 / Total, 0, 100));
  // With step 10 and 10 last sent, 19 stays silent.
  if (Percent >= FLast + FStepPercent) Report(uint16_t(Percent));
}

void TSteppedProgress::Report(uint16_t Percent) {
  FLast = Percent;
  FCursor.DoSteppedProgress(FStep, Percent);
}

void TSteppedProgress::Finish() {
  if (FLast != 100) Report(100);
}

}  // namespace qorvel
