// Reads the data header of a closed table whose data file holds arbitrary
// bytes, in the current or the old 127-byte form: the cursor must return a
// header or raise the signature, rights or file error, never crash or read
// past what the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/files/enginefile.h"
#include "engine/engineerror.h"
#include "foundation/oserror.h"
#include "storage/datadirectory.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static TDataSession* Session = [] {
    DataEngine()->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    auto* S = new TDataSession(DataEngine());
    S->AddPassword("pw");
    return S;
  }();
  static TDataDirectory* Db =
      static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
  {
    TEngineFile File;
    File.SetFileName(Db->GetDirectory() + "h.dat");
    File.SetInMemory(true);
    File.CreateFile();
    if (Size > 0) File.WriteAt(0, Data, int32_t(std::min<size_t>(Size, 4096)));
    File.CloseFile();
  }
  TDataCursor Cursor(Db, false);
  Cursor.SetTableName("h");
  TDataHeader Header;
  std::string Password;
  try {
    Cursor.GetDataHeader(Header, Password);
    if (Header.VersionNum >= 7) std::abort();
  } catch (const EQORVELEngineError& E) {
    if (E.ErrorCode != QORVEL_BADSIGNATURE && E.ErrorCode != QORVEL_NOTSUFFTABLERIGHTS) std::abort();
  }
  return 0;
}
