/*
 * Writes and reads the item groups that administration messages carry, one pack and unpack pair
 * per group. No field names are written, so each reader has to take the items in the same order
 * and width as its writer puts them; changing one side alone shifts all that follows. Flags and
 * texts go through small shared helpers, and the server settings reuse the name list pair for
 * their two address lists.
 */
#include "engine/wire/adminitems.h"

#include <array>

#include "engine/wire/wiremessage.h"

namespace qorvel {

namespace {

// The smallest item: its length alone.
constexpr int32_t EmptyItemSize = 4;

// Turns each flag into one byte, 0 or 1, so the wire form does not depend on how the platform
// stores bool. The array goes out as a single item: 7 day flags make one item of 7 bytes, not
// seven items.
template <size_t N>
void PackFlags(TWireMessage& Wire, const std::array<bool, N>& Flags) {
  std::array<uint8_t, N> Bytes{};
  for (size_t I = 0; I < N; ++I) Bytes[I] = Flags[I] ? 1 : 0;
  Wire.PackValue(Bytes);
}

// N has to match the sender's flag count. Any nonzero byte reads as true, so a 2 and a 1 give the
// same flag.
template <size_t N>
std::array<bool, N> UnpackFlags(TWireMessage& Wire) {
  const auto Bytes = Wire.UnpackValue<std::array<uint8_t, N>>();
  std::array<bool, N> Flags{};
  for (size_t I = 0; I < N; ++I) Flags[I] = Bytes[I] != 0;
  return Flags;
}

std::string UnpackText(TWireMessage& Wire) {
  std::string Text;
  Wire.UnpackString(Text);
  return Text;
}

}  // namespace

void PackNameList(TWireMessage& Wire, const std::vector<std::string>& List) {
  Wire.PackValue<int32_t>(static_cast<int32_t>(List.size()));
  for (const std::string& Name : List) Wire.PackString(Name);
}

void UnpackNameList(TWireMessage& Wire, std::vector<std::string>& List) {
  // With 40 bytes left, at most 40 / 4 = 10 names can follow, so a count of 11 raises before a
  // name is read.
  const int32_t Count = Wire.UnpackValue<int32_t>();
  // Each name is at least an empty item: a count beyond that cannot be
  // honest and would only make the list grow from nothing.
  if (Count < 0 || Count > Wire.RemainingReplySize() / EmptyItemSize) RaiseWireError(QORVEL_UNCOMPRESS);
  // Names are collected apart first: if one raises midway, List still holds just what it held
  // before.
  std::vector<std::string> Names;
  for (int32_t I = 0; I < Count; ++I) Names.push_back(UnpackText(Wire));
  for (std::string& Name : Names) List.push_back(std::move(Name));
}

void PackEventSchedule(TWireMessage& Wire, const TEventScheduleItems& Items) {
  Wire.PackValue<uint8_t>(Items.RunType);
  Wire.PackValue<double>(Items.StartDate);
  Wire.PackValue<double>(Items.EndDate);
  Wire.PackValue<double>(Items.StartTime);
  Wire.PackValue<double>(Items.EndTime);
  Wire.PackValue<uint16_t>(Items.Interval);
  PackFlags(Wire, Items.Days);
  Wire.PackValue<uint8_t>(Items.DayOfMonth);
  Wire.PackValue<uint8_t>(Items.DayOfWeek);
  PackFlags(Wire, Items.Months);
}

TEventScheduleItems UnpackEventSchedule(TWireMessage& Wire) {
  TEventScheduleItems Items;
  Items.RunType = Wire.UnpackValue<uint8_t>();
  Items.StartDate = Wire.UnpackValue<double>();
  Items.EndDate = Wire.UnpackValue<double>();
  Items.StartTime = Wire.UnpackValue<double>();
  Items.EndTime = Wire.UnpackValue<double>();
  Items.Interval = Wire.UnpackValue<uint16_t>();
  Items.Days = UnpackFlags<7>(Wire);
  Items.DayOfMonth = Wire.UnpackValue<uint8_t>();
  Items.DayOfWeek = Wire.UnpackValue<uint8_t>();
  Items.Months = UnpackFlags<12>(Wire);
  return Items;
}

void PackServerConfig(TWireMessage& Wire, const TServerConfigItems& Items) {
  Wire.PackBoolean(Items.DenyLogins);
  // The braces fix the wire order; UnpackServerConfig reads these five values in the same
  // sequence.
  for (uint16_t Value : {Items.MaxConnections, Items.ConnectTimeout, Items.DeadSessionInterval,
                         Items.DeadSessionExpires, Items.MaxDeadSessions})
    Wire.PackValue<uint16_t>(Value);
  Wire.PackString(Items.TempDirectory);
  PackNameList(Wire, Items.AuthorizedAddresses);
  PackNameList(Wire, Items.BlockedAddresses);
}

TServerConfigItems UnpackServerConfig(TWireMessage& Wire) {
  TServerConfigItems Items;
  Items.DenyLogins = Wire.UnpackBoolean();
  Items.MaxConnections = Wire.UnpackValue<uint16_t>();
  Items.ConnectTimeout = Wire.UnpackValue<uint16_t>();
  Items.DeadSessionInterval = Wire.UnpackValue<uint16_t>();
  Items.DeadSessionExpires = Wire.UnpackValue<uint16_t>();
  Items.MaxDeadSessions = Wire.UnpackValue<uint16_t>();
  Items.TempDirectory = UnpackText(Wire);
  UnpackNameList(Wire, Items.AuthorizedAddresses);
  UnpackNameList(Wire, Items.BlockedAddresses);
  return Items;
}

void PackSessionInfo(TWireMessage& Wire, const TSessionInfoItems& Items) {
  Wire.PackBoolean(Items.Found);
  // An absent session is sent as the flag alone. The reader must stop there too, or it would look
  // for items that were not written.
  if (!Items.Found) return;
  Wire.PackValue<int32_t>(Items.SessionID);
  Wire.PackValue<double>(Items.CreatedOn);
  Wire.PackValue<double>(Items.LastConnectedOn);
  Wire.PackString(Items.UserName);
  Wire.PackString(Items.UserAddress);
  Wire.PackBoolean(Items.IsEncryptedSession);
  Wire.PackString(Items.LastAddress);
}

TSessionInfoItems UnpackSessionInfo(TWireMessage& Wire) {
  TSessionInfoItems Items;
  Items.Found = Wire.UnpackBoolean();
  if (!Items.Found) return Items;
  Items.SessionID = Wire.UnpackValue<int32_t>();
  Items.CreatedOn = Wire.UnpackValue<double>();
  Items.LastConnectedOn = Wire.UnpackValue<double>();
  Items.UserName = UnpackText(Wire);
  Items.UserAddress = UnpackText(Wire);
  Items.IsEncryptedSession = Wire.UnpackBoolean();
  Items.LastAddress = UnpackText(Wire);
  return Items;
}

}  // namespace qorvel
