// Stepped progress of one step of a long table operation: a whole percent,
// trunc(done / total x 100), reported when it reaches the last reported
// value plus the session's progress step, and 100 at the end unless that was
// the last report.
#pragma once

#include <cstdint>
#include <string>

namespace qorvel {

class TDataCursor;

class TSteppedProgress {
public:
  TSteppedProgress(TDataCursor& Cursor, std::string Step, int32_t StepPercent);
  void At(int64_t Done, int64_t Total);
  // Reports Percent as it is (the fixed points of a step).
  void Report(uint16_t Percent);
  void Finish();

private:
  TDataCursor& FCursor;
  std::string FStep;
  int32_t FStepPercent;
  int32_t FLast = 0;
};

}  // namespace qorvel
