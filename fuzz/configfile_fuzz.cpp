// The server's configuration file made of arbitrary bytes. The first byte
// picks the road: odd, the rest is a plain body of the version in the next
// byte's range (so the body reader is reached without a cipher); even, the
// rest is a whole file, unpacked with the built-in password. Whatever reads
// must write back to a body that reads to the same body again, and nothing
// may crash, hang or allocate by a count in the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "foundation/md5.h"
#include "server/configbody.h"

using namespace qorvel;

namespace {

constexpr int64_t Versions[] = {40000, 40400, 40500, 40900, 42200, 42300, 44300};

void* CipherState() {
  static TCipherState State = [] {
    uint8_t Key[16];
    MD5DigestBytes(MD5String(DefaultConfigurationPassword), Key);
    return DataEngine()->NewCipherState(Key, 16);
  }();
  return State.Data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  TConfigurationContents Contents;
  if (Data[0] & 1) {
    int64_t Version = Versions[Data[1] % std::size(Versions)];
    ReadConfigBody(Data + 2, Size - 2, Version, Contents);
  } else {
    std::vector<uint8_t> File(Data + 1, Data + Size);
    if (!UnpackConfigFile(File, CipherState(), 1 << 20, Contents)) return 0;
  }
  std::vector<uint8_t> Body = WriteConfigBody(Contents);
  TConfigurationContents Again;
  ReadConfigBody(Body.data(), Body.size(), ConfigurationFileVersion, Again);
  if (WriteConfigBody(Again) != Body) std::abort();
  return 0;
}
