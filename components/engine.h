// The engine component: every engine setting and the engine's active state
// as properties, and the SQL literal helpers. All engine components of a
// process are views of the one engine instance: a property written on one
// reads back on every other.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>

#include "engine/engineinstance.h"
#include "host/component.h"
#include "host/datetime.h"
#include "host/formimage.h"
#include "host/numconv.h"

namespace qorvel {

class QORVEL_API TQORVELEngine : public TComponent, public IFormStreamable {
public:
  explicit TQORVELEngine(TComponent* Owner = nullptr);
  ~TQORVELEngine() override;

  std::string ClassName() const override { return "TQORVELEngine"; }

  // The number of living engine components in the process.
  static int EngineComponentCount();

  bool Active() const;
  // While loading from a form the value is kept for Loaded and the engine
  // is deactivated, so that the settings that follow find it inactive.
  void SetActive(bool Value);

  // Always "4.43 Build 1"; assignments are ignored.
  std::string EngineVersion() const { return "4.43 Build 1"; }
  void SetEngineVersion(const std::string&) {}

#define QORVEL_ENGINE_PROPERTY(Name, Type)                                       \
  Type Name() const { return EngineInstance()->F##Name; }                        \
  void Set##Name(Type Value) { EngineInstance()->Set##Name(Value); }
  QORVEL_ENGINE_PROPERTY(EngineType, TEngineType)
  QORVEL_ENGINE_PROPERTY(EngineSignature, std::string)
  QORVEL_ENGINE_PROPERTY(LargeFileSupport, bool)
  QORVEL_ENGINE_PROPERTY(FilterRecordCounts, bool)
  QORVEL_ENGINE_PROPERTY(LockFileName, std::string)
  QORVEL_ENGINE_PROPERTY(MaxTableDataBufferSize, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableDataBufferCount, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableIndexBufferSize, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableIndexBufferCount, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableBlobBufferSize, int32_t)
  QORVEL_ENGINE_PROPERTY(MaxTableBlobBufferCount, int32_t)
  QORVEL_ENGINE_PROPERTY(TableDataExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableDataBackupExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexBackupExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobBackupExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableDataUpgradeExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexUpgradeExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobUpgradeExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableDataTempExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableIndexTempExtension, std::string)
  QORVEL_ENGINE_PROPERTY(TableBlobTempExtension, std::string)
  QORVEL_ENGINE_PROPERTY(CreateTempTablesInDatabase, bool)
  QORVEL_ENGINE_PROPERTY(TableFilterIndexThreshhold, uint8_t)
  QORVEL_ENGINE_PROPERTY(TableReadLockWaitTime, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableReadLockRetryCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableWriteLockWaitTime, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableWriteLockRetryCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableTransLockWaitTime, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableTransLockRetryCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(TableMaxReadLockCount, uint16_t)
  QORVEL_ENGINE_PROPERTY(ServerName, std::string)
  QORVEL_ENGINE_PROPERTY(ServerDescription, std::string)
  QORVEL_ENGINE_PROPERTY(ServerMainAddress, std::string)
  QORVEL_ENGINE_PROPERTY(ServerMainPort, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerMainThreadCacheSize, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerAdminAddress, std::string)
  QORVEL_ENGINE_PROPERTY(ServerAdminPort, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerAdminThreadCacheSize, int32_t)
  QORVEL_ENGINE_PROPERTY(ServerEncryptedOnly, bool)
  QORVEL_ENGINE_PROPERTY(ServerConfigFileName, std::string)
#undef QORVEL_ENGINE_PROPERTY
  // The two passwords can be set but never read back, so that nothing
  // (a form image, a property dump) carries them out in the clear.
  void SetServerEncryptionPassword(const std::string& Value) { EngineInstance()->SetServerEncryptionPassword(Value); }
  void SetServerConfigPassword(const std::string& Value) { EngineInstance()->SetServerConfigPassword(Value); }

  // SQL literals and the engine's locale-neutral text forms.
  static std::string QuotedSQLStr(const std::string& Value);
  static std::string DateToAnsiStr(TDateTime Value);
  static std::string TimeToAnsiStr(TDateTime Value, bool MilitaryTime);
  static std::string DateTimeToAnsiStr(TDateTime Value, bool MilitaryTime);
  static TDateTime AnsiStrToDate(const std::string& Value);
  static TDateTime AnsiStrToTime(const std::string& Value);
  static TDateTime AnsiStrToDateTime(const std::string& Value);
  static std::string BooleanToAnsiStr(bool Value);
  static bool AnsiStrToBoolean(const std::string& Value);
  static std::string FloatToAnsiStr(double Value);
  static double AnsiStrToFloat(const std::string& Value);
  static std::string CurrToAnsiStr(Currency Value);
  static Currency AnsiStrToCurr(const std::string& Value);

  // Form images: Active first (so that the settings after it find the
  // engine inactive), then every setting; never the two passwords.
  void WriteProperties(TFormProperties& Properties) const override;
  void ReadProperty(const TFormProperty& Property) override;

protected:
  void Loaded() override;

private:
  bool FStreamedActive = false;
};

}  // namespace qorvel
