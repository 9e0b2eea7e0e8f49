// The remote road of the delimited-text export and import against a
// scripted server: the position and the arguments each request carries, the
// field definitions in their stored form, and a result of 0 records.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "cursor/tests/remotefixture.h"
#pragma GCC diagnostic pop

namespace qorvel {
namespace {

std::string Text(const std::vector<uint8_t>& Item) { return std::string(Item.begin(), Item.end()); }

class RemoteTextInterchangeTest : public RemoteCursorFixture {};

TEST_F(RemoteTextInterchangeTest, ExportAndImportSendTheirArguments) {
  std::promise<std::vector<std::pair<int, TItems>>> Seen;
  StartServer([&](TPeer& P, int) {
    P.AcceptOpen();
    std::vector<std::pair<int, TItems>> All;
    TItems Rest;
    for (int Code; (Code = P.NextOnCursor(Rest)) > 0;) {
      if (Code == REQUEST_EXPORTTABLE || Code == REQUEST_IMPORTTABLE) {
        All.emplace_back(Code, Rest);
        P.Reply(0, [](TWireMessage& M) { PackState(M, StateAt(4)); });
        if (Code == REQUEST_IMPORTTABLE) break;
      } else {
        P.Reply(0);
      }
    }
    Seen.set_value(All);
    while (P.NextOnCursor(Rest) > 0) P.Reply(0);
  });
  TDataCursor* C = OpenCursor();
  std::vector<TFieldDefinition*> Fields = {C->GetFieldDefinition(2), C->GetFieldDefinition(1)};
  EXPECT_EQ(C->ExportTable("out.txt", ';', 2, Fields.data(), "dd/mm/yyyy", "hh:mm", ',', true, true), 0);
  EXPECT_EQ(C->GetRecordNumber(), 4);  // the reply's state
  uint16_t Count = 0;
  std::vector<TFieldDefinition*> None(MaxCursorFields, nullptr);
  EXPECT_EQ(C->ImportTable("in.txt", ',', Count, None.data(), "", "", '.', true, false), 0);

  const auto All = Seen.get_future().get();
  ASSERT_EQ(All.size(), 2u);
  EXPECT_EQ(All[0].first, REQUEST_EXPORTTABLE);
  const TItems& E = All[0].second;
  ASSERT_EQ(E.size(), 13u);
  EXPECT_EQ(E[0].size(), PrimaryKeySize);  // the position: bookmark, BOF, EOF
  EXPECT_EQ(E[1].size(), 1u);
  EXPECT_EQ(E[2].size(), 1u);
  EXPECT_EQ(Text(E[3]), "out.txt");
  EXPECT_EQ(E[4], std::vector<uint8_t>{';'});
  EXPECT_EQ(E[5], (std::vector<uint8_t>{2, 0}));
  ASSERT_EQ(E[6].size(), 768u);
  EXPECT_EQ(LoadFieldDefinition(E[6].data()).FieldName.Str(), "Name");
  EXPECT_EQ(LoadFieldDefinition(E[7].data()).FieldName.Str(), "ID");
  EXPECT_EQ(Text(E[8]), "dd/mm/yyyy");
  EXPECT_EQ(Text(E[9]), "hh:mm");
  EXPECT_EQ(E[10], std::vector<uint8_t>{','});
  EXPECT_EQ(E[11], std::vector<uint8_t>{1});
  EXPECT_EQ(E[12], std::vector<uint8_t>{1});
  EXPECT_EQ(All[1].first, REQUEST_IMPORTTABLE);
  const TItems& I = All[1].second;
  // With the header the list comes from the file: no definitions travel.
  ASSERT_EQ(I.size(), 11u);
  EXPECT_EQ(Text(I[3]), "in.txt");
  EXPECT_EQ(I[5], (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(I[9], std::vector<uint8_t>{1});
  EXPECT_EQ(I[10], std::vector<uint8_t>{0});
}

}  // namespace
}  // namespace qorvel
