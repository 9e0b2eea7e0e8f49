/*
 * Turns the server's settings into the bytes of the configuration file and back. Writing goes from
 * plain body to compressed to enciphered, with the version in clear in front; reading looks at
 * that version first and either undoes those steps or takes the old unpacked layout. The plain
 * body carries no tags, so writer and reader agree purely by order, and version gates tell the
 * reader which items an older file lacks. The packed reader fills gaps with defaults, while the
 * legacy reader fails on the first missing byte.
 */
#include "server/configbody.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/engineinstance.h"
#include "engine/dataengine.h"
#include "foundation/numbers.h"

namespace qorvel {

namespace {

// The two seeds of the legacy string scramble.
constexpr uint8_t LegacySeedA = 0x5A;
constexpr uint8_t LegacySeedB = 0xC3;

// Versions that gate items of the body.
constexpr int64_t VersionWithProcedures = 40500;
constexpr int64_t VersionWithUserMaxConnections = 40900;
constexpr int64_t VersionWithDatabaseDescription = 42200;
constexpr int64_t VersionWithProcedureDescription = 42300;

class TBodyWriter {
public:
  void Bytes(const void* P, size_t N) {
    const auto* B = static_cast<const uint8_t*>(P);
    FOut.insert(FOut.end(), B, B + N);
  }
  void U8(uint8_t V) { FOut.push_back(V); }
  void U16(uint16_t V) {
    U8(static_cast<uint8_t>(V));
    U8(static_cast<uint8_t>(V >> 8));
  }
  void I32(int32_t V) { U64(static_cast<uint32_t>(V), 4); }
  // Writes the low N bytes, lowest first, whatever the byte order of the host: U64(258, 4) gives
  // 02 01 00 00.
  void U64(uint64_t V, int N) {
    for (int I = 0; I < N; ++I) U8(static_cast<uint8_t>(V >> (8 * I)));
  }
  void Double(double V) { U64(std::bit_cast<uint64_t>(V), 8); }
  void String(const std::string& S) {
    I32(static_cast<int32_t>(S.size()));
    Bytes(S.data(), S.size());
  }
  void Rights(const TConfigAuthorizedUsers& Entries) {
    I32(static_cast<int32_t>(Entries.size()));
    for (const auto& [Text, Mask] : Entries) {
      String(Text);
      I32(static_cast<int32_t>(Mask));
    }
  }
  std::vector<uint8_t> FOut;
};

// Copies only what remains; the rest of a destination keeps its value.
class TBodyReader {
public:
  TBodyReader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  bool AtEnd() const { return FPos >= FSize; }
  size_t Remaining() const { return FSize - FPos; }
  // Clamping N keeps FPos at or below FSize, so Remaining never wraps below zero. The zero test
  // skips memcpy when the source pointer may be null, as with an empty vector.
  size_t Read(void* Out, size_t N) {
    size_t Got = std::min(N, Remaining());
    if (Got > 0) std::memcpy(Out, FData + FPos, Got);
    FPos += Got;
    return Got;
  }
  // The default is laid out as bytes first, so a cut value keeps the default's high bytes: default
  // 0x1234 with a single byte FF left reads as 0x12FF. N must not exceed 8.
  uint64_t Unsigned(int N, uint64_t Default) {
    uint8_t B[8] = {};
    for (int I = 0; I < 8; ++I) B[I] = static_cast<uint8_t>(Default >> (8 * I));
    Read(B, static_cast<size_t>(N));
    uint64_t V = 0;
    for (int I = 0; I < N; ++I) V |= static_cast<uint64_t>(B[I]) << (8 * I);
    return V;
  }
  uint8_t U8(uint8_t Default) { return static_cast<uint8_t>(Unsigned(1, Default)); }
  bool Bool(bool Default) { return U8(Default ? 1 : 0) != 0; }
  uint16_t U16(uint16_t Default) { return static_cast<uint16_t>(Unsigned(2, Default)); }
  int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(Unsigned(4, 0))); }
  // A negative count reads as none.
  int32_t Count() { return std::max<int32_t>(I32(), 0); }
  double Double(double Default) { return std::bit_cast<double>(Unsigned(8, std::bit_cast<uint64_t>(Default))); }
  // A length past the end is cut to what remains; a negative one is 0.
  std::string String() {
    int32_t Len = std::max<int32_t>(I32(), 0);
    size_t N = std::min<size_t>(static_cast<size_t>(Len), Remaining());
    std::string S(reinterpret_cast<const char*>(FData + FPos), N);
    FPos += N;
    return S;
  }
  // A later entry with the same text is dropped, since emplace keeps the first. An entry cut off
  // by the end gets whatever was read and zero for the rest.
  void Rights(TConfigAuthorizedUsers& Entries) {
    int32_t N = Count();
    for (int32_t I = 0; I < N && !AtEnd(); ++I) {
      std::string Text = String();
      uint32_t Mask = static_cast<uint32_t>(I32());
      Entries.emplace(std::move(Text), Mask);
    }
  }

private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

// Every round consumes at least one byte, so the bytes and not the count limit the work: a count
// of a million over 20 zero bytes stops after five empty strings.
void ReadStrings(TBodyReader& R, std::vector<std::string>& List) {
  int32_t N = R.Count();
  for (int32_t I = 0; I < N && !R.AtEnd(); ++I) List.push_back(R.String());
}

}  // namespace

// Item order here must match ReadConfigBody exactly. Items are written without any version test,
// as PackConfigFile stamps the current version on them. Connection counts and the progress of
// events are runtime state and are not written.
std::vector<uint8_t> WriteConfigBody(const TConfigurationContents& C) {
  TBodyWriter W;
  for (const auto* List : {&C.FAuthorizedAddresses, &C.FBlockedAddresses}) {
    W.I32(static_cast<int32_t>(List->size()));
    for (const auto& S : *List) W.String(S);
  }
  W.U8(C.FDenyLogins ? 1 : 0);
  W.U16(C.FMaxConnections);
  W.U16(C.FTimeout);
  W.U16(C.FDeadSessionInterval);
  W.U16(C.FDeadSessionExpires);
  W.U16(C.FMaxDeadSessions);
  W.String(C.FTemporaryDirectory);
  W.I32(static_cast<int32_t>(C.FUsers.size()));
  for (const auto& [Name, U] : C.FUsers) {
    W.String(Name);
    W.String(U.FFullName);
    W.String(U.FPassword);
    W.String(U.FDescription);
    W.U8(U.FAdministrator ? 1 : 0);
    W.U16(U.FMaxConnections);
  }
  W.I32(static_cast<int32_t>(C.FDatabases.size()));
  for (const auto& [Name, D] : C.FDatabases) {
    W.String(Name);
    W.String(D.FDescription);
    W.String(D.FPath);
    W.Rights(D.FAuthorizedUsers);
  }
  W.I32(static_cast<int32_t>(C.FProcedures.size()));
  for (const auto& [Name, P] : C.FProcedures) {
    W.String(Name);
    W.String(P.FDescription);
    W.Rights(P.FAuthorizedUsers);
  }
  W.I32(static_cast<int32_t>(C.FEvents.size()));
  for (const auto& [Name, E] : C.FEvents) {
    W.String(Name);
    W.String(E.FDescription);
    W.U8(E.FRunType);
    W.Double(E.FStartDate);
    W.Double(E.FEndDate);
    W.Double(E.FStartTime);
    W.Double(E.FEndTime);
    // The interval slot is 4 bytes wide: the interval, then a copy of the
    // first two day flags.
    W.U16(E.FInterval);
    W.U8(E.FDays[0] ? 1 : 0);
    W.U8(E.FDays[1] ? 1 : 0);
    for (bool Day : E.FDays) W.U8(Day ? 1 : 0);
    W.U8(E.FDayOfMonth);
    W.U8(E.FDayOfWeek);
    for (bool Month : E.FMonths) W.U8(Month ? 1 : 0);
    W.Double(E.FLastRun);
  }
  // A member of a local is not moved implicitly; without the move the buffer would be copied, and
  // the original, passwords included, would be freed without being wiped.
  return std::move(W.FOut);
}

// A file of version 41000, for example, has procedures and user connection limits but no
// descriptions for databases or procedures, so those reads are skipped and the fields keep their
// defaults. Reading a gated item from an older file would shift every item after it.
void ReadConfigBody(const uint8_t* Data, size_t Size, int64_t Version, TConfigurationContents& C) {
  TBodyReader R(Data, Size);
  ReadStrings(R, C.FAuthorizedAddresses);
  ReadStrings(R, C.FBlockedAddresses);
  C.FDenyLogins = R.Bool(C.FDenyLogins);
  C.FMaxConnections = R.U16(C.FMaxConnections);
  C.FTimeout = R.U16(C.FTimeout);
  C.FDeadSessionInterval = R.U16(C.FDeadSessionInterval);
  C.FDeadSessionExpires = R.U16(C.FDeadSessionExpires);
  C.FMaxDeadSessions = R.U16(C.FMaxDeadSessions);
  // String answers an empty text at the end of the data, so the test is needed to keep the
  // directory that Contents came with.
  if (!R.AtEnd()) C.FTemporaryDirectory = R.String();

  int32_t N = R.Count();
  for (int32_t I = 0; I < N && !R.AtEnd(); ++I) {
    std::string Name = R.String();
    TConfigUser U;
    U.FFullName = R.String();
    U.FPassword = R.String();
    U.FDescription = R.String();
    U.FAdministrator = R.Bool(false);
    if (Version >= VersionWithUserMaxConnections) U.FMaxConnections = R.U16(U.FMaxConnections);
    C.FUsers.emplace(std::move(Name), std::move(U));
  }
  N = R.Count();
  for (int32_t I = 0; I < N && !R.AtEnd(); ++I) {
    std::string Name = R.String();
    TConfigDatabase D;
    if (Version >= VersionWithDatabaseDescription) D.FDescription = R.String();
    D.FPath = R.String();
    R.Rights(D.FAuthorizedUsers);
    C.FDatabases.emplace(std::move(Name), std::move(D));
  }
  // Without this gate the event count of an older file would be taken as the procedure count.
  if (Version >= VersionWithProcedures) {
    N = R.Count();
    for (int32_t I = 0; I < N && !R.AtEnd(); ++I) {
      std::string Name = R.String();
      TConfigProcedure P;
      if (Version >= VersionWithProcedureDescription) P.FDescription = R.String();
      R.Rights(P.FAuthorizedUsers);
      C.FProcedures.emplace(std::move(Name), std::move(P));
    }
  }
  N = R.Count();
  for (int32_t I = 0; I < N && !R.AtEnd(); ++I) {
    std::string Name = R.String();
    TConfigEvent E;
    E.FDescription = R.String();
    E.FRunType = R.U8(0);
    E.FStartDate = R.Double(0);
    E.FEndDate = R.Double(0);
    E.FStartTime = R.Double(0);
    E.FEndTime = R.Double(0);
    E.FInterval = R.U16(0);
    R.U16(0);  // the copy of two day flags
    for (bool& Day : E.FDays) Day = R.Bool(false);
    E.FDayOfMonth = R.U8(0);
    E.FDayOfWeek = R.U8(0);
    for (bool& Month : E.FMonths) Month = R.Bool(false);
    E.FLastRun = R.Double(0);
    C.FEvents.emplace(std::move(Name), std::move(E));
  }
}

void LegacyScramble(std::string& S) {
  if (!S.empty()) V123DecryptBuffer(S.data(), static_cast<uint32_t>(S.size()), LegacySeedA, LegacySeedB);
}

// Strings are scrambled, but nothing is compressed or enciphered. The layout has no user
// connection limits, database descriptions, procedures or events, so these stay as Contents had
// them. On false, Contents may be half filled and has to be dropped.
bool ReadLegacyConfigBody(const uint8_t* Data, size_t Size, TConfigurationContents& C) {
  size_t Pos = 0;
  auto Take = [&](void* Out, size_t N) {
    // Pos never passes Size, so the subtraction cannot wrap, as a test of Pos + N could.
    if (Size - Pos < N) return false;
    std::memcpy(Out, Data + Pos, N);
    Pos += N;
    return true;
  };
  auto Short = [&](std::string& S) {
    uint8_t Len = 0;
    if (!Take(&Len, 1)) return false;
    S.resize(Len);
    if (!Take(S.data(), Len)) return false;
    LegacyScramble(S);
    return true;
  };
  auto Int = [&](int32_t& V) {
    uint8_t B[4];
    if (!Take(B, 4)) return false;
    // The top byte is made unsigned before the shift, since a value of 128 or more shifted by 24
    // does not fit a signed int.
    V = static_cast<int32_t>(B[0] | (B[1] << 8) | (B[2] << 16) | (static_cast<uint32_t>(B[3]) << 24));
    return true;
  };
  auto Word = [&](uint16_t& V) {
    uint8_t B[2];
    if (!Take(B, 2)) return false;
    V = static_cast<uint16_t>(B[0] | (B[1] << 8));
    return true;
  };
  auto Strings = [&](std::vector<std::string>& List) {
    int32_t N = 0;
    if (!Int(N)) return false;
    for (int32_t I = 0; I < N; ++I) {
      std::string S;
      if (!Short(S)) return false;
      List.push_back(std::move(S));
    }
    return true;
  };
  uint8_t Deny = 0;
  // The || chain is also the reading order, since evaluation runs left to right and stops at the
  // first failure.
  if (!Strings(C.FAuthorizedAddresses) || !Strings(C.FBlockedAddresses) || !Take(&Deny, 1)) return false;
  C.FDenyLogins = Deny != 0;
  if (!Word(C.FMaxConnections) || !Word(C.FTimeout) || !Word(C.FDeadSessionInterval) ||
      !Word(C.FDeadSessionExpires) || !Word(C.FMaxDeadSessions) || !Short(C.FTemporaryDirectory))
    return false;
  int32_t N = 0;
  if (!Int(N)) return false;
  for (int32_t I = 0; I < N; ++I) {
    std::string Name;
    TConfigUser U;
    uint8_t Admin = 0;
    if (!Short(Name) || !Short(U.FFullName) || !Short(U.FPassword) || !Short(U.FDescription) || !Take(&Admin, 1))
      return false;
    U.FAdministrator = Admin != 0;
    C.FUsers.emplace(std::move(Name), std::move(U));
  }
  if (!Int(N)) return false;
  for (int32_t I = 0; I < N; ++I) {
    std::string Name;
    TConfigDatabase D;
    int32_t Entries = 0;
    if (!Short(Name) || !Short(D.FPath) || !Int(Entries)) return false;
    for (int32_t J = 0; J < Entries; ++J) {
      std::string Text;
      uint8_t Rights = 0;
      if (!Short(Text) || !Take(&Rights, 1)) return false;
      D.FAuthorizedUsers.emplace(std::move(Text), Rights);
    }
    C.FDatabases.emplace(std::move(Name), std::move(D));
  }
  return true;
}

std::vector<uint8_t> PackConfigFile(const TConfigurationContents& Contents, void* CipherState) {
  std::vector<uint8_t> Body = WriteConfigBody(Contents);
  std::vector<uint8_t> Packed = DataEngine()->CompressBuffer(Body.data(), static_cast<int32_t>(Body.size()), 9);
  std::fill(Body.begin(), Body.end(), 0);  // it holds the passwords
  // Compression comes before the cipher because enciphered bytes hardly compress. Packed is
  // enciphered in place.
  DataEngine()->Encrypt(CipherState, Packed.data(), static_cast<int32_t>(Packed.size()));
  // The version stays in clear, because UnpackConfigFile needs it to pick the layout before it can
  // decipher anything. Version 42300 would be stored as 3C A5 followed by six zero bytes.
  std::vector<uint8_t> File(8);
  for (int I = 0; I < 8; ++I) File[I] = static_cast<uint8_t>(static_cast<uint64_t>(ConfigurationFileVersion) >> (8 * I));
  File.insert(File.end(), Packed.begin(), Packed.end());
  return File;
}

bool UnpackConfigFile(const std::vector<uint8_t>& File, void* CipherState, int32_t MaxBodySize,
                      TConfigurationContents& Contents) {
  if (File.size() < 8) return false;
  uint64_t Raw = 0;
  for (int I = 0; I < 8; ++I) Raw |= static_cast<uint64_t>(File[I]) << (8 * I);
  const auto Version = static_cast<int64_t>(Raw);
  // A set top bit would otherwise compare as older than any packed version and be parsed as a
  // legacy file.
  if (Version < 0) return false;
  if (Version < ConfigurationPackedVersion) return ReadLegacyConfigBody(File.data() + 8, File.size() - 8, Contents);
  // The engine calls take 32-bit lengths; a larger size would not survive the casts below.
  if (File.size() - 8 > static_cast<size_t>(INT32_MAX)) return false;
  std::vector<uint8_t> Packed(File.begin() + 8, File.end());
  DataEngine()->Decrypt(CipherState, Packed.data(), static_cast<int32_t>(Packed.size()));
  std::vector<uint8_t> Body;
  // A wrong key is not noticed by the Decrypt call above; it yields noise that the decompressor
  // rejects, and this is where that shows.
  try {
    Body = DataEngine()->DecompressBuffer(Packed.data(), static_cast<int32_t>(Packed.size()), MaxBodySize);
  } catch (const std::exception&) {
    return false;  // damaged, or keyed with another password
  }
  ReadConfigBody(Body.data(), Body.size(), Version, Contents);
  std::fill(Body.begin(), Body.end(), 0);
  return true;
}

}  // namespace qorvel
