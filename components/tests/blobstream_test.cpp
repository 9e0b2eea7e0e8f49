// BLOB values through the dataset's BLOB stream: write, read, read-write,
// truncate, resize and seek, and what a stream may do in which state.
#include <gtest/gtest.h>

#include <string>

#include "components/tests/datasetfixture.h"

namespace qorvel {
namespace {

class BlobStream : public TDataSetTest {
protected:
  void SetUp() override {
    TDataSetTest::SetUp();
    CreatePeople(Db, "people", 5);
  }
  static std::string ReadAll(TStream& S) {
    std::string Text;
    char Chunk[7];
    for (int32_t Got; (Got = S.Read(Chunk, int32_t(sizeof(Chunk)))) > 0;) Text.append(Chunk, size_t(Got));
    return Text;
  }
  static void WriteText(TStream& S, const std::string& Text) { S.WriteBuffer(Text.data(), int32_t(Text.size())); }
};

TEST_F(BlobStream, WriteReadAndReadWrite) {
  TQORVELTable& T = NewTable();
  T.Open();
  TField* Notes = T.FieldByName("Notes");
  T.MoveBy(2);
  T.Edit();
  const std::string Value(100, 'a');
  {
    auto S = T.CreateBlobStream(*Notes, TBlobStreamMode::bmWrite);
    WriteText(*S, std::string(40, 'x'));
  }
  {
    // A second write stream while editing joins the value the first left
    // open, and starts it empty again.
    auto S = T.CreateBlobStream(*Notes, TBlobStreamMode::bmWrite);
    EXPECT_EQ(S->GetSize(), 0);
    WriteText(*S, Value);
  }
  T.Post();
  EXPECT_EQ(Notes->AsString(), Value);
  std::vector<uint8_t> Whole;
  EXPECT_EQ(T.GetBlobFieldData(3, Whole), 100);

  // Read-write keeps the value and writes over it from the start.
  T.Edit();
  {
    auto S = T.CreateBlobStream(*Notes, TBlobStreamMode::bmReadWrite);
    EXPECT_EQ(S->GetSize(), 100);
    WriteText(*S, "bbb");
  }
  T.Post();
  EXPECT_EQ(Notes->AsString(), "bbb" + std::string(97, 'a'));

  // The value is read back by another table component.
  TQORVELTable& Other = NewTable();
  Other.Open();
  Other.MoveBy(2);
  EXPECT_EQ(Other.FieldByName("Notes")->AsString(), "bbb" + std::string(97, 'a'));
  Other.Next();
  EXPECT_TRUE(Other.FieldByName("Notes")->IsNull());
  std::vector<uint8_t> Untouched{9};
  EXPECT_EQ(Other.GetBlobFieldData(3, Untouched), 0);
  EXPECT_EQ(Untouched, std::vector<uint8_t>{9});
}

TEST_F(BlobStream, SeekTruncateAndSize) {
  TQORVELTable& T = NewTable();
  T.Open();
  TField* Notes = T.FieldByName("Notes");
  T.Edit();
  std::string Value;
  for (int I = 0; I < 100; ++I) Value += char('0' + I % 10);
  Notes->SetAsString(Value);
  T.Post();

  auto R = T.CreateBlobStream(*Notes, TBlobStreamMode::bmRead);
  EXPECT_EQ(R->Seek(-10, TSeekOrigin::soEnd), 90);
  char Buffer[20];
  EXPECT_EQ(R->Read(Buffer, 20), 10);
  EXPECT_EQ(std::string(Buffer, 10), "0123456789");
  EXPECT_EQ(R->Read(Buffer, 20), 0);
  R->Seek(500, TSeekOrigin::soBeginning);
  EXPECT_EQ(R->Read(Buffer, 20), 0);
  R.reset();

  int Changes = 0;
  Notes->OnChange = [&](TField&) { ++Changes; };
  T.Edit();
  {
    auto S = T.CreateBlobStream(*Notes, TBlobStreamMode::bmReadWrite);
    S->SetSize(100);  // the same size changes nothing
  }
  EXPECT_EQ(Changes, 0);
  {
    auto S = std::unique_ptr<TQORVELBlobStream>(
        static_cast<TQORVELBlobStream*>(T.CreateBlobStream(*Notes, TBlobStreamMode::bmReadWrite).release()));
    S->Seek(30, TSeekOrigin::soBeginning);
    S->Truncate();
    EXPECT_EQ(S->GetSize(), 30);
    S->SetSize(10);
    EXPECT_EQ(S->GetSize(), 10);
    S->SetSize(16);
    EXPECT_EQ(S->GetSize(), 16);
  }
  EXPECT_EQ(Changes, 1);
  T.Post();
  const std::string Stored = Notes->AsString();
  ASSERT_EQ(Stored.size(), 16u);
  EXPECT_EQ(Stored.substr(0, 10), "0123456789");

  // Cancel drops what a stream wrote.
  T.Edit();
  Notes->SetAsString("gone");
  T.Cancel();
  EXPECT_EQ(Notes->AsString().size(), 16u);
}

TEST_F(BlobStream, StatesThatRefuseWriting) {
  TQORVELTable& T = NewTable();
  T.Open();
  TField* Notes = T.FieldByName("Notes");
  EXPECT_EQ(DatabaseMessage([&] { T.CreateBlobStream(*Notes, TBlobStreamMode::bmWrite); }), SNotEditing);
  Notes->SetReadOnly(true);
  T.Edit();
  EXPECT_EQ(DatabaseMessage([&] { T.CreateBlobStream(*Notes, TBlobStreamMode::bmWrite); }),
            FormatName(SFieldReadOnly, "Notes"));
  T.Cancel();
  Notes->SetReadOnly(false);

  // Without a record the stream is not opened: nothing is read or written.
  T.SetRange({Variant::FromInteger(100)}, {Variant::FromInteger(200)});
  ASSERT_TRUE(T.IsEmpty());
  auto S = T.CreateBlobStream(*Notes, TBlobStreamMode::bmRead);
  char C;
  EXPECT_EQ(S->Read(&C, 1), 0);
  EXPECT_EQ(S->GetSize(), 0);
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// A posted value's BLOB is released with the post: the buffer that held it
// serves the next new record, whose own value must open cleanly.
TEST_F(BlobStream, PostReleasesTheWrittenValue) {
  TQORVELTable& T = NewTable();
  T.Open();
  TField* Notes = T.FieldByName("Notes");
  T.MoveBy(3);
  T.Edit();
  Notes->SetAsString("memo of four");
  T.Post();
  T.Insert();
  T.FieldByName("ID")->SetAsInteger(40);
  T.Post();
  T.Edit();
  Notes->SetAsString("forty");
  T.Post();
  EXPECT_EQ(Notes->AsString(), "forty");
  ASSERT_TRUE(T.FindKey({Variant::FromInteger(4)}));
  EXPECT_EQ(Notes->AsString(), "memo of four");
}

}  // namespace
}  // namespace qorvel
