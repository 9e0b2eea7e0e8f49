// A table of chosen field definitions (offsets laid out in order) for the
// cursor's field, preparation and navigation tests.
#pragma once

#include <string>
#include <vector>

#include "cursor/tests/cursorfixture.h"

namespace qorvel {

class TTypedTableTest : public TCursorTest {
protected:
  static TFieldDefinition Field(const char* Name, uint8_t Type, uint16_t DataSize, uint8_t SubType = 0) {
    TFieldDefinition F = MakeTableField(0, Name, Type, DataSize, 0);
    F.SubType = SubType;
    if (Type == QORVEL_STRING) F.Length = uint16_t(DataSize - 1);
    if (Type == QORVEL_BYTES) F.Length = DataSize;
    return F;
  }
  // Numbers the fields, lays out their offsets and creates the table with
  // the default indexes.
  void CreateTyped(const std::string& Name, std::vector<TFieldDefinition> Fields) {
    uint16_t Offset = 25;
    for (size_t I = 0; I < Fields.size(); ++I) {
      Fields[I].FieldNum = uint16_t(I + 1);
      Fields[I].Offset = Offset;
      Offset = uint16_t(Offset + Fields[I].DataSize + 1);
    }
    TDataTable* T = Db->CreateDataTable(Name, 0, 1, 0, false, "", "typed", 1024, 512, 0, uint16_t(Fields.size()),
                                        Fields.data(), 0, {}, false, false, false);
    Close(Db, T);
  }
};

}  // namespace qorvel
