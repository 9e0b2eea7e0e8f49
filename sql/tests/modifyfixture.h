// Statements run end to end on a scratch database, and the tables they
// leave read back through a plain cursor, one line per record.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "foundation/datatypes.h"
#include "sqltestpeer.h"

namespace qorvel {

class ModifyTest : public SqlTest {
protected:
  // Prepares and executes Text; the rows it affected.
  int32_t Exec(const std::string& Text) {
    std::unique_ptr<TQueryStatement> S(Prepare(Text, 1, 1, true));
    return ExecPrepared(*S);
  }
  int32_t ExecPrepared(TQueryStatement& S) {
    TDataCursor* Result = nullptr;
    std::string Plan;
    S.ExecuteStatement(Result, 0, nullptr, nullptr, false, Plan, false, false, false);
    return S.RowsAffected();
  }
  // "code text" of the error Text raises when prepared or executed.
  std::string Fail(const std::string& Text) {
    try {
      Exec(Text);
    } catch (const EQORVELEngineError& E) {
      const std::string What = E.what();
      const std::string Prefix = "QORVEL Engine Error # " + std::to_string(E.ErrorCode) + " ";
      return std::to_string(E.ErrorCode) + " " + (What.starts_with(Prefix) ? What.substr(Prefix.size()) : What);
    }
    return "no error";
  }

  std::unique_ptr<TDataCursor> OpenTable(const std::string& Name, uint8_t IndexPos = 0) {
    auto C = std::make_unique<TDataCursor>(Db, false);
    C->SetTableName(Name);
    C->OpenCursor(false, false);
    C->SetIndexPos(IndexPos);
    return C;
  }
  // "name#number" of every field, in field order.
  std::string Fields(const std::string& Table) {
    auto C = OpenTable(Table);
    std::string S;
    for (uint16_t Pos = 1; Pos <= C->GetPhysicalFieldCount(); ++Pos) {
      const TFieldDefinition* D = C->GetPhysicalFieldDefinitionByPos(Pos);
      S += (S.empty() ? "" : " ") + D->FieldName.Str() + "#" + std::to_string(D->FieldNum);
    }
    C->CloseCursor(false);
    return S;
  }
  // Every record in the order of index IndexPos: values separated by ",",
  // records by " | "; a blank value reads "-".
  std::string Rows(const std::string& Table, uint8_t IndexPos = 0) {
    auto C = OpenTable(Table, IndexPos);
    std::vector<uint8_t> Record(C->GetPhysicalRecordSize());
    std::string S;
    C->SetToBegin();
    while (C->GetNextRecord(Record.data()) == 0) {
      std::string Line;
      for (uint16_t Pos = 1; Pos <= C->GetPhysicalFieldCount(); ++Pos) {
        const TFieldDefinition* D = C->GetPhysicalFieldDefinitionByPos(Pos);
        if (D->Hidden != 0) break;
        Line += Line.empty() ? "" : ",";
        char Value[1024] = {};
        bool Blank = false;
        if (D->DataType == QORVEL_BLOB) {
          uint8_t Handle[4] = {};
          C->GetField(D->FieldNum, Record.data(), Handle, Blank, int32_t(sizeof(Handle)));
          Line += Blank ? "-" : "blob";
          continue;
        }
        C->GetField(D->FieldNum, Record.data(), Value, Blank);
        if (Blank) {
          Line += "-";
        } else if (D->DataType == QORVEL_INTEGER) {
          int32_t V = 0;
          std::memcpy(&V, Value, 4);
          Line += std::to_string(V);
        } else {
          Line += Value;
        }
      }
      S += (S.empty() ? "" : " | ") + Line;
    }
    C->CloseCursor(false);
    return S;
  }
  // Appends records of integer and string values through the cursor.
  void Append(const std::string& Table, const std::vector<std::vector<std::string>>& Records) {
    auto C = OpenTable(Table);
    std::vector<uint8_t> Record(C->GetPhysicalRecordSize());
    for (const auto& Values : Records) {
      C->InitRecord(Record.data());
      for (size_t I = 0; I < Values.size(); ++I) {
        const TFieldDefinition* D = C->GetPhysicalFieldDefinitionByPos(uint16_t(I + 1));
        if (D->DataType == QORVEL_INTEGER) {
          const int32_t V = std::stoi(Values[I]);
          C->PutField(D->FieldNum, Record.data(), &V, false, false);
        } else {
          C->PutField(D->FieldNum, Record.data(), Values[I].c_str(), false, false);
        }
      }
      C->AppendRecord(Record.data(), false, true, false, false, false);
    }
    C->CloseCursor(false);
  }
};

}  // namespace qorvel
