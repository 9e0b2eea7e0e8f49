#include "components/engine.h"

#include <atomic>

#include "foundation/textformats.h"
#include "foundation/textutils.h"

namespace qorvel {

namespace {

// The engine instance itself lives as long as the process (the engine core
// reaches it before any component exists); the count serves the reset of a
// form designed while only the default engine component exists.
std::atomic<int> LivingEngines{0};

}  // namespace

TQORVELEngine::TQORVELEngine(TComponent* Owner) : TComponent(Owner) {
  if (Designing() && LivingEngines.load() == 1) {
    EngineInstance()->SetActive(false);
    EngineInstance()->Initialize();
  }
  ++LivingEngines;
}

TQORVELEngine::~TQORVELEngine() {
  // The last engine component going stops the engine.
  if (--LivingEngines == 0) EngineInstance()->SetActive(false);
}

int TQORVELEngine::EngineComponentCount() { return LivingEngines.load(); }

bool TQORVELEngine::Active() const { return EngineInstance()->GetActive(); }

void TQORVELEngine::SetActive(bool Value) {
  if (Loading()) {
    FStreamedActive = Value;
    EngineInstance()->SetActive(false);
    return;
  }
  EngineInstance()->SetActive(Value);
}

void TQORVELEngine::Loaded() {
  TComponent::Loaded();
  const bool Value = FStreamedActive;
  FStreamedActive = false;
  try {
    SetActive(Value);
  } catch (const Exception&) {
    // In the designer a failed start must not stop the form from loading.
    if (!Designing()) throw;
  }
}

std::string TQORVELEngine::QuotedSQLStr(const std::string& Value) { return ConvertToLiteral(Value); }
std::string TQORVELEngine::DateToAnsiStr(TDateTime Value) { return qorvel::AnsiDateToStr(Value); }
std::string TQORVELEngine::TimeToAnsiStr(TDateTime Value, bool MilitaryTime) {
  return qorvel::AnsiTimeToStr(Value, MilitaryTime);
}
std::string TQORVELEngine::DateTimeToAnsiStr(TDateTime Value, bool MilitaryTime) {
  return qorvel::AnsiDateTimeToStr(Value, MilitaryTime);
}
TDateTime TQORVELEngine::AnsiStrToDate(const std::string& Value) { return StrToAnsiDate(Value); }
TDateTime TQORVELEngine::AnsiStrToTime(const std::string& Value) { return StrToAnsiTime(Value); }
TDateTime TQORVELEngine::AnsiStrToDateTime(const std::string& Value) { return StrToAnsiDateTime(Value); }
std::string TQORVELEngine::BooleanToAnsiStr(bool Value) { return AnsiBooleanToStr(Value); }
bool TQORVELEngine::AnsiStrToBoolean(const std::string& Value) { return StrToAnsiBoolean(Value); }
std::string TQORVELEngine::FloatToAnsiStr(double Value) { return AnsiFloatToStr(Value); }
double TQORVELEngine::AnsiStrToFloat(const std::string& Value) { return StrToAnsiFloat(Value); }
std::string TQORVELEngine::CurrToAnsiStr(Currency Value) { return AnsiCurrToStr(Value); }
Currency TQORVELEngine::AnsiStrToCurr(const std::string& Value) { return StrToAnsiCurr(Value); }

}  // namespace qorvel
