/*
 * Offers the process's single engine instance as a component that can be placed on a form.
 * Activation, events and functions go to shared objects, so the component itself keeps only the
 * active flag read while its form loads. A count of living components decides when the engine is
 * stopped. Form images are written and read through one macro list of settings, which keeps both
 * directions in step. Loading holds the engine inactive until Loaded applies the stored flag. The
 * static helpers at the end convert values to and from SQL text.
 */
#include "components/engine.h"

#include <atomic>
#include <limits>

#include "components/engineevents.h"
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
  // The permanent callbacks are on the engine object before it can start.
  EngineEvents();
  // The count does not include this component yet, so 1 means it is the second one. Only then, and
  // only in the designer, is the engine stopped and initialised again.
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

// Reports the shared instance, not the stored flag, so during loading it does not show the value
// that the form asked for.
bool TQORVELEngine::Active() const { return EngineInstance()->GetActive(); }

TQORVELEngineEvents& TQORVELEngine::Events() { return EngineEvents(); }

TQORVELFunctions& TQORVELEngine::Functions() { return EngineEvents().Functions(); }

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
  // The flag is taken and cleared before use, so a start that throws leaves no stale value. The
  // base call comes first because SetActive merely stores the value for as long as Loading() is
  // true.
  const bool Value = FStreamedActive;
  FStreamedActive = false;
  try {
    SetActive(Value);
  } catch (const Exception&) {
    // In the designer a failed start must not stop the form from loading.
    if (!Designing()) throw;
  }
}

// Every streamed setting with its kind: B Boolean, I integer, S text.
#define QORVEL_STREAMED_ENGINE_SETTINGS(X)                                                                 \
  X(LargeFileSupport, B) X(FilterRecordCounts, B) X(LockFileName, S) X(MaxTableDataBufferSize, I)         \
  X(MaxTableDataBufferCount, I) X(MaxTableIndexBufferSize, I) X(MaxTableIndexBufferCount, I)              \
  X(MaxTableBlobBufferSize, I) X(MaxTableBlobBufferCount, I) X(TableDataExtension, S)                     \
  X(TableIndexExtension, S) X(TableBlobExtension, S) X(TableDataBackupExtension, S)                       \
  X(TableIndexBackupExtension, S) X(TableBlobBackupExtension, S) X(TableDataUpgradeExtension, S)          \
  X(TableIndexUpgradeExtension, S) X(TableBlobUpgradeExtension, S) X(TableDataTempExtension, S)           \
  X(TableIndexTempExtension, S) X(TableBlobTempExtension, S) X(CreateTempTablesInDatabase, B)             \
  X(TableFilterIndexThreshhold, I) X(TableReadLockWaitTime, I) X(TableReadLockRetryCount, I)              \
  X(TableWriteLockWaitTime, I) X(TableWriteLockRetryCount, I) X(TableTransLockWaitTime, I)                \
  X(TableTransLockRetryCount, I) X(TableMaxReadLockCount, I) X(ServerName, S) X(ServerDescription, S)     \
  X(ServerMainAddress, S) X(ServerMainPort, I) X(ServerMainThreadCacheSize, I) X(ServerAdminAddress, S)   \
  X(ServerAdminPort, I) X(ServerAdminThreadCacheSize, I) X(ServerEncryptedOnly, B)                        \
  X(ServerConfigFileName, S)

namespace {

// Passes the range of T as the bounds, such as 0 to 255 for the uint8_t TableFilterIndexThreshhold
// and 0 to 65535 for the uint16_t lock wait times.
template <typename T>
T IntegerOf(const TFormProperty& P) {
  return static_cast<T>(P.AsIntegerIn(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

void TQORVELEngine::WriteProperties(TFormProperties& P) const {
  P.AddBoolean("Active", Active());
  P.AddInteger("EngineType", static_cast<int64_t>(EngineType()));
  P.AddString("EngineSignature", EngineSignature());
// The setting's name serves as both the stored text and the getter, so renaming a setting changes
// the form format. X(ServerMainPort, I) becomes P.AddInteger("ServerMainPort", ServerMainPort()).
#define QORVEL_WRITE_B(Name) P.AddBoolean(#Name, Name());
#define QORVEL_WRITE_I(Name) P.AddInteger(#Name, Name());
#define QORVEL_WRITE_S(Name) P.AddString(#Name, Name());
#define QORVEL_WRITE(Name, Kind) QORVEL_WRITE_##Kind(Name)
  QORVEL_STREAMED_ENGINE_SETTINGS(QORVEL_WRITE)
#undef QORVEL_WRITE
#undef QORVEL_WRITE_B
#undef QORVEL_WRITE_I
#undef QORVEL_WRITE_S
}

// Handles one property per call by comparing its name in turn. A name that matches nothing falls
// off the end and is ignored.
void TQORVELEngine::ReadProperty(const TFormProperty& P) {
  const std::string& N = P.Name;
  if (N == "Active") return SetActive(P.AsBoolean());
  if (N == "EngineType") return SetEngineType(static_cast<TEngineType>(P.AsIntegerIn(0, 1)));
  if (N == "EngineSignature") return SetEngineSignature(P.AsString());
#define QORVEL_READ_B(Name) Set##Name(P.AsBoolean())
// The integer type comes from the getter, so a setting's range follows its declaration in the
// header.
#define QORVEL_READ_I(Name) Set##Name(IntegerOf<decltype(Name())>(P))
#define QORVEL_READ_S(Name) Set##Name(P.AsString())
#define QORVEL_READ(Name, Kind) \
  if (N == #Name) return QORVEL_READ_##Kind(Name);
  QORVEL_STREAMED_ENGINE_SETTINGS(QORVEL_READ)
#undef QORVEL_READ
#undef QORVEL_READ_B
#undef QORVEL_READ_I
#undef QORVEL_READ_S
  // The two server passwords are not among them: an image never carries
  // them, and one that does is not allowed to set them.
}

#undef QORVEL_STREAMED_ENGINE_SETTINGS

// These helpers are static, so they can be called without an engine component.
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
