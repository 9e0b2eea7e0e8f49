// Writes the files of a small table in one of the older formats (format
// bytes 0 to 5), laid out field by field from the old records: eight fields
// (an integer, a string, a BCD amount, a memo, an auto-increment counter, a
// timestamp defaulting to "NOW", a string named with a reserved name in
// lower case and a graphic), three record slots of which the second is
// deleted, a primary index on the integer and a case-insensitive one on the
// string, and a BLOB file with a two-block memo, two one-block graphics and
// one free block. With Encrypted the table is scrambled as the old formats
// did it, with password "secret".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "foundation/records.h"
#include "maintenance/oldformats.h"

namespace qorvel {

// Builds the three files of an old-format table as byte vectors in memory, from the fixed rows of
// OldTableRows; nothing here touches the disk. Write runs the steps in the order they depend on
// each other: Layout sets the field offsets and the record length, BlobFile records where each
// memo and graphic begins, and DataFile then stores those references in the records. IndexFile
// needs only the version and the flags. Each piece is first written in plain form and then
// scrambled in place, so later changes to its bytes must come before its Scramble call.
struct TOldTable {
  std::vector<uint8_t> Data, Index, Blob;
};

// What a reader of the upgraded table sees, slot by slot (slot 2 deleted).
struct TOldRow {
  int32_t ID;
  std::string Name;
  int64_t Amount;  // currency, four implied decimals
  std::string Notes;
  int32_t Counter;
  // Milliseconds, counted as days times 86400000: the first row is day 739000 plus 3600000, one
  // hour into that day. Zero stands for no value and is stored with a cleared flag byte.
  double Stamp;
  std::string Tag;
  std::string Photo;
};

// A row's index is its slot number minus one. The writer relies on this order in literal numbers
// (slot 2 deleted, chains for slots 1 and 3), so reordering or adding rows means changing BlobFile
// and DataFile too. Names must fit in 10 bytes and tags in 4, as they are copied unchecked.
inline const std::vector<TOldRow>& OldTableRows() {
  static const std::vector<TOldRow> Rows = {
      {10, "alpha", 123400, std::string(150, 'n'), 1, 739000.0 * 86400000.0 + 3600000.0, "abcd", std::string(40, 'p')},
      {20, "beta", 0, "", 2, 0, "", ""},
      {30, "Gamma", -55000, "", 3, 739001.0 * 86400000.0, "wxyz", std::string(20, 'q')},
  };
  return Rows;
}

inline constexpr const char* OldTablePassword = "secret";
inline constexpr int32_t OldTableBlockSize = 96;

class TOldTableWriter {
public:
  // A BlockSize that is not a multiple of 8 grows in the upgrade; the memo
  // needs two blocks of at least 93 bytes.
  TOldTableWriter(uint8_t Version, bool Encrypted, bool NoPrimaryIndex = false,
                  int32_t BlockSize = OldTableBlockSize)
      : FVersion(Version), FEncrypted(Encrypted), FNoPrimary(NoPrimaryIndex), FBlockSize(BlockSize) {}

  // BlobFile has to run before DataFile, which reads FNotes and FPhoto; with the order swapped,
  // the records would hold empty BLOB references. Fields and RecordLength are filled only once
  // this has been called.
  TOldTable Write() {
    Layout();
    TOldTable T;
    T.Blob = BlobFile();
    T.Data = DataFile();
    T.Index = IndexFile();
    return T;
  }

  // Where each field's value starts in the old record.
  struct TOldField {
    const char* Name;
    uint8_t Type, SubType, Length, Decimals;
    std::string Default;
    int32_t Offset = 0, Span = 0;
  };
  std::vector<TOldField> Fields;
  int32_t RecordLength = 0;

private:
  bool OldRefs() const { return FVersion <= 4; }
  int32_t BlobSpan() const { return FVersion <= 3 ? 5 : 9; }

  void Layout() {
    Fields = {{"ID", QORVEL_INTEGER, 0, 0, 0, ""},
              {"Name", QORVEL_STRING, 0, 10, 0, ""},
              {"Amount", QORVEL_BCD, 0, 0, 2, ""},
              {"Notes", QORVEL_BLOB, QORVEL_MEMO, 0, 0, ""},
              {"Counter", QORVEL_INTEGER, QORVEL_AUTOINC, 0, 0, ""},
              {"Stamp", QORVEL_TIMESTAMP, 0, 0, 0, FVersion <= 4 ? "NOW" : "CURRENT_TIMESTAMP"},
              {"recordhash", QORVEL_STRING, 0, 4, 0, ""},
              {"Photo", QORVEL_BLOB, QORVEL_GRAPHIC, 0, 0, ""}};
    // Bytes per field, in the order of Fields. Most spans are a flag byte plus the value: 1 + 4
    // for the integer, 1 + 8 for the timestamp. The strings take one byte more than flag and text
    // (1 + 10 + 1), and the counter has no flag byte, just its 4 bytes. In version 4 the spans add
    // up to 63, so a record is its header plus 66 with the slack.
    const int32_t Spans[] = {5, 12, FVersion <= 4 ? 9 : 1 + int32_t(sizeof(TBcd)), BlobSpan(), 4, 9, 6, BlobSpan()};
    int32_t At = int32_t(sizeof(TV123RecordHeader));
    for (size_t I = 0; I < Fields.size(); ++I) {
      Fields[I].Offset = At;
      Fields[I].Span = Spans[I];
      At += Spans[I];
    }
    RecordLength = At + 3;  // old records carried slack at their end
  }

  // Each call starts again from the same two seeds, so the pieces must be cut exactly where a
  // reader cuts them. Does nothing for a plain table.
  void Scramble(void* Buffer, uint32_t Length) const {
    if (FEncrypted) V123EncryptBuffer(Buffer, Length, V123DefinitionFirstSeed, V123DefinitionSecondSeed);
  }
  // Turns a block number, counted from 1, into the form the version stores: up to version 4 the
  // byte offset in the file, in version 5 the number itself. With 96-byte blocks, block 3 becomes
  // the BLOB header size plus 192. Zero means no block in both forms and must not go through the
  // formula.
  int32_t Ref(int32_t Block) const {
    if (Block == 0) return 0;
    return OldRefs() ? V123BlobHeaderSize + (Block - 1) * FBlockSize : Block;
  }
  // Copies bytewise because the targets, such as offset 10 in a block, need not be aligned for T.
  // Nothing checks that the value fits in B.
  template <class T>
  static void Put(std::vector<uint8_t>& B, size_t At, T V) {
    std::memcpy(B.data() + At, &V, sizeof(V));
  }

  // Blocks: 1-2 the memo of slot 1, 3 the graphic of slot 1, 4 the graphic
  // of slot 3, 5 free.
  struct TChain {
    int32_t First = 0;
    int32_t Signature = 0;
  };
  // Indexed by slot minus one. Entries BlobFile doesn't set keep First at 0, which DataFile stores
  // as an empty BLOB.
  TChain FNotes[3], FPhoto[3];

  std::vector<uint8_t> BlobFile() {
    const int32_t Blocks = 5;
    std::vector<uint8_t> B(size_t(V123BlobHeaderSize) + size_t(Blocks) * FBlockSize, 0);
    const int32_t Usable = FBlockSize - V123BlockHeaderSize;
    const std::vector<TOldRow>& Rows = OldTableRows();
    // Signatures as formats 4 and 5 stored them: a running number.
    FNotes[0] = {1, 1};
    FPhoto[0] = {3, 2};
    FPhoto[2] = {4, 3};
    // Total is the length of the whole BLOB and is repeated in each block of a chain, while Count
    // is only this block's share. Versions up to 3 get a signature of 0.
    auto Block = [&](int32_t N, int32_t Prev, int32_t Next, const std::string& Bytes, size_t From, size_t Count,
                     int32_t Signature, int32_t Total) {
      const size_t At = size_t(V123BlobHeaderSize) + size_t(N - 1) * FBlockSize;
      Put<int32_t>(B, At, Ref(Prev));
      Put<int32_t>(B, At + 4, Ref(Next));
      Put<uint16_t>(B, At + 8, uint16_t(Count));
      Put<int32_t>(B, At + 10, FVersion <= 3 ? 0 : Signature);
      Put<int32_t>(B, At + 14, Total);
      if (Count > 0) std::memcpy(B.data() + At + V123BlockHeaderSize, Bytes.data() + From, Count);
    };
    const std::string& Notes = Rows[0].Notes;
    // The memo's 150 bytes fill block 1 and the rest goes to block 2. The fields of a block header
    // end at byte 18, so a 96-byte block would carry 78 and leave 72. The split holds only while a
    // block's usable part is between 75 and 150 bytes.
    Block(1, 0, 2, Notes, 0, size_t(Usable), 1, int32_t(Notes.size()));
    Block(2, 1, 0, Notes, size_t(Usable), Notes.size() - size_t(Usable), 1, int32_t(Notes.size()));
    Block(3, 0, 0, Rows[0].Photo, 0, Rows[0].Photo.size(), 2, int32_t(Rows[0].Photo.size()));
    Block(4, 0, 0, Rows[2].Photo, 0, Rows[2].Photo.size(), 3, int32_t(Rows[2].Photo.size()));
    Block(5, 0, 0, "", 0, 0, 0, 0);
    TV123BlobHeader H;
    H.UpdateStamp = 7;
    H.VersionNum = FVersion;
    H.NextFreeBlock = Ref(5);
    // One past the last block, in the same form as Ref: the end of the file as an offset, or block
    // number 6.
    H.NextEndingBlock = OldRefs() ? V123BlobHeaderSize + Blocks * FBlockSize : Blocks + 1;
    StoreRecord(H, B.data());
    Scramble(B.data(), V123BlobHeaderSize);
    // Header and contents are scrambled separately, and the contents over their full usable
    // length, including the zeros after the data.
    for (int32_t N = 1; N <= Blocks; ++N) {
      uint8_t* At = B.data() + V123BlobHeaderSize + size_t(N - 1) * FBlockSize;
      Scramble(At, V123BlockHeaderSize);
      Scramble(At + V123BlockHeaderSize, uint32_t(Usable));
    }
    return B;
  }

  std::vector<uint8_t> DataFile() {
    const bool V1 = FVersion <= 2;
    const size_t DefSize = V1 ? V1FieldDefinitionSize : V123FieldDefinitionSize;
    const std::vector<TOldRow>& Rows = OldTableRows();
    const size_t RecordsAt = size_t(V123DataHeaderSize) + Fields.size() * DefSize;
    std::vector<uint8_t> B(RecordsAt + Rows.size() * size_t(RecordLength), 0);

    TV123DataHeader H;
    H.UpdateStamp = 41;
    H.BlobBlockSize = FBlockSize;
    H.VersionNum = FVersion;
    // Slot 2 heads the list of free records; the zero link in its record header ends that list.
    H.NextFreeRecord = 2;
    H.NextEndingRecord = int32_t(Rows.size()) + 1;
    H.LastRecordID = 3;
    H.RecordLength = uint16_t(RecordLength);
    H.FieldCount = uint16_t(Fields.size());
    H.BlobFieldCount = 2;
    H.LastUpdated = 45000.5;
    H.Description = "old table";
    H.Encrypted = FEncrypted ? 1 : 0;
    H.Password = OldTablePassword;
    H.UserMajorVersion = 2;
    H.UserMinorVersion = 5;
    H.LastBlobSignature = 3;
    StoreRecord(H, B.data());
    // Only the text of these two members is scrambled, over its full capacity and with the
    // header's own seeds. The first byte of each stays plain, as does the rest of the header,
    // including the Encrypted flag.
    if (FEncrypted) {
      V123EncryptBuffer(B.data() + offsetof(TV123DataHeader, Description) + 1, 50, V123HeaderFirstSeed,
                        V123HeaderSecondSeed);
      V123EncryptBuffer(B.data() + offsetof(TV123DataHeader, Password) + 1, 15, V123HeaderFirstSeed,
                        V123HeaderSecondSeed);
    }

    for (size_t I = 0; I < Fields.size(); ++I) {
      const TOldField& F = Fields[I];
      uint8_t* At = B.data() + V123DataHeaderSize + I * DefSize;
      if (V1) {
        TV1FieldDefinition D;
        // Counted from 1; the key fields in IndexFile use these numbers, so 2 there is Name.
        D.FieldNum = uint16_t(I + 1);
        D.FieldName = F.Name;
        D.DataType = F.Type;
        D.SubType = F.SubType;
        D.Length = F.Length;
        D.Decimals = F.Decimals;
        D.Offset = uint16_t(F.Offset);
        D.Default = F.Default;
        StoreRecord(D, At);
      } else {
        TV123FieldDefinition D;
        D.FieldNum = uint16_t(I + 1);
        D.FieldName = F.Name;
        D.DataType = F.Type;
        D.SubType = F.SubType;
        D.Length = F.Length;
        D.Decimals = F.Decimals;
        D.DataSize = uint8_t(F.Span - 1);
        D.DataDecimals = F.Decimals;
        D.Offset = uint16_t(F.Offset);
        D.CharCase = I == 1 ? 2 : 0;
        D.Default = F.Default;
        StoreRecord(D, At);
      }
    }
    const uint32_t DefBytes = uint32_t(Fields.size() * DefSize);
    // Up to version 3 only the low 16 bits of the length count: 65536 + 100 bytes of definitions
    // would have just their first 100 scrambled.
    Scramble(B.data() + V123DataHeaderSize, FVersion <= 3 ? DefBytes % 65536u : DefBytes);

    TChain* Chains[2] = {FNotes, FPhoto};
    for (size_t S = 0; S < Rows.size(); ++S) {
      const TOldRow& R = Rows[S];
      uint8_t* Rec = B.data() + RecordsAt + S * size_t(RecordLength);
      const bool Deleted = S == 1;
      Rec[0] = Deleted ? 1 : 0;
      // A live record links to its own slot number, a deleted one to the next free slot, here 0
      // for none.
      const int32_t Next = Deleted ? 0 : int32_t(S + 1), ID = int32_t(S + 1);
      std::memcpy(Rec + 1, &Next, 4);
      std::memcpy(Rec + 5, &ID, 4);
      auto At = [&](size_t F) { return Rec + Fields[F].Offset; };
      At(0)[0] = 1;
      std::memcpy(At(0) + 1, &R.ID, 4);
      At(1)[0] = 1;
      // No terminator is copied; the buffer started as zeros, so the bytes after the text already
      // are zero.
      std::memcpy(At(1) + 1, R.Name.data(), R.Name.size());
      At(2)[0] = 1;
      // Up to version 4 the amount is the raw 64-bit currency value, so 123400 stands for 12.34.
      // Version 5 stores a TBcd instead, which is why the span differs.
      if (FVersion <= 4) {
        std::memcpy(At(2) + 1, &R.Amount, 8);
      } else {
        const TBcd Bcd = CurrToTBCD(R.Amount, 2);
        std::memcpy(At(2) + 1, &Bcd, sizeof(Bcd));
      }
      for (int K = 0; K < 2; ++K) {
        uint8_t* V = At(K == 0 ? 3 : 7);
        const TChain& C = Chains[K][S];
        V[0] = C.First != 0 ? 1 : 0;
        const int32_t First = Ref(C.First);
        std::memcpy(V + 1, &First, 4);
        // Before version 4 the span is only 5 bytes, with no room for a signature.
        if (FVersion >= 4) std::memcpy(V + 5, &C.Signature, 4);
      }
      std::memcpy(At(4), &R.Counter, 4);
      At(5)[0] = R.Stamp != 0 ? 1 : 0;
      std::memcpy(At(5) + 1, &R.Stamp, 8);
      At(6)[0] = R.Tag.empty() ? 0 : 1;
      std::memcpy(At(6) + 1, R.Tag.data(), R.Tag.size());
      // Comes last and covers the whole slot: record header, fields and slack, for the deleted
      // record as well.
      Scramble(Rec, uint32_t(RecordLength));
    }
    return B;
  }

  std::vector<uint8_t> IndexFile() {
    std::vector<uint8_t> B;
    if (FVersion <= 2) {
      TV1IndexHeader H;
      H.UpdateStamp = 9;
      H.VersionNum = FVersion;
      // Counts only the secondary indexes: entry 0, the primary one, is left out, so two filled
      // entries give 1. FNoPrimary has no effect in this older header.
      H.IndexCount = 1;
      H.IndexesList[0].KeySize = 5;
      H.IndexesList[0].KeyUnique = 1;
      H.IndexesList[0].KeyFieldCount = 1;
      H.IndexesList[0].KeyFields[0] = 1;
      H.IndexesList[1].IndexName = "ByName";
      H.IndexesList[1].KeySize = 16;
      H.IndexesList[1].KeyCaseInsensitive = 1;
      H.IndexesList[1].KeyFieldCount = 1;
      H.IndexesList[1].KeyFields[0] = 2;
      B.resize(V1IndexHeaderSize + 4096, 0xEE);  // old pages follow: never read
      StoreRecord(H, B.data());
      Scramble(B.data(), V1IndexHeaderSize);
      return B;
    }
    TV23IndexHeader H;
    H.UpdateStamp = 9;
    H.VersionNum = FVersion;
    H.IndexCount = 1;
    // Entry 0 is filled in either way; this flag alone tells that the table has no primary index.
    H.NoPrimaryIndex = FNoPrimary ? 1 : 0;
    H.IndexesList[0].KeySize = 5;
    H.IndexesList[0].KeyUnique = 1;
    H.IndexesList[0].KeyFieldCount = 1;
    H.IndexesList[0].KeyFields[0] = 1;
    H.IndexesList[1].IndexName = "ByName";
    H.IndexesList[1].KeySize = 16;
    H.IndexesList[1].KeyCaseInsensitive = 1;
    H.IndexesList[1].KeyCompressionType = 1;
    H.IndexesList[1].KeyFieldCount = 1;
    H.IndexesList[1].KeyFields[0] = 2;
    H.IndexesList[V123TextIndexEntry].IndexName = "Text";
    // Versions 3 and 4 give the text entry just its name; version 5 also puts the Name field in
    // it.
    if (FVersion == 5) {
      H.IndexesList[V123TextIndexEntry].KeyFieldCount = 1;
      H.IndexesList[V123TextIndexEntry].KeyFields[0] = 2;
    }
    // The filler goes in first and the header is stored over its start. Only the header is
    // scrambled, so the 4096 bytes after it stay 0xEE.
    B.resize(V23IndexHeaderSize + 4096, 0xEE);
    StoreRecord(H, B.data());
    Scramble(B.data(), V23IndexHeaderSize);
    return B;
  }

  uint8_t FVersion;
  bool FEncrypted;
  bool FNoPrimary;
  int32_t FBlockSize;
};

}  // namespace qorvel
