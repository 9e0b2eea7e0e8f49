// The speed workloads as SQL: a statement of the statement handle prepared
// once and executed with integer and text parameters, shared by the SQL
// bench against SQLite and the main job's short run.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/speedwork.h"
#include "cursor/datacursor.h"
#include "foundation/datatypes.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel::bench {

// The parameters of one execution: integers, then at most one text.
struct TParams {
  std::vector<int32_t> Ints;
  const std::string* Text = nullptr;
};

// One statement prepared once and executed with new parameters each time;
// what a result returns is added to a digest: its rows, the sum of its
// numbers (a float truncated) and the lengths of its texts.
class TSqlStatement {
public:
  TSqlStatement(TDataDirectory* Db, const std::string& Sql) : FSql(Sql), FStatement(std::make_unique<TQueryStatement>(Db)) {
    try {
      FStatement->PrepareStatement(Sql.c_str(), 1, 1);
    } catch (const std::exception& E) {
      throw std::runtime_error(Sql + ": " + E.what());
    }
  }
  // Runs with the parameters, adding what a result returned to D. The
  // parameters' definitions are made once, as an application binding the
  // same parameters at every execution keeps them; only a text's size
  // changes between executions.
  void Run(const TParams& P, TDigest* D) {
    const size_t Count = P.Ints.size() + (P.Text ? 1 : 0);
    const bool Same = FParams.size() == Count &&
                      (Count == 0 || (FParams.back().DataType == QORVEL_STRING) == (P.Text != nullptr));
    if (!Same) {
      FDefinitions.clear();
      FParams.clear();
      uint16_t At = 25;
      for (size_t I = 0; I < P.Ints.size(); ++I, At = uint16_t(At + 5))
        FParams.push_back(Field(uint16_t(I + 1), QORVEL_INTEGER, 4, At));
      if (P.Text) FParams.push_back(Field(uint16_t(P.Ints.size() + 1), QORVEL_STRING, 1, At));
      for (const TFieldDefinition& F : FParams) FDefinitions.push_back(&F);
    }
    FRecord.assign(25 + 5 * P.Ints.size() + (P.Text ? P.Text->size() + 2 : 0), 0);
    uint16_t At = 25;
    for (size_t I = 0; I < P.Ints.size(); ++I) {
      FRecord[At] = 1;
      std::memcpy(&FRecord[At + 1], &P.Ints[I], 4);
      At = uint16_t(At + 5);
    }
    if (P.Text) {
      FParams.back().DataSize = uint16_t(P.Text->size() + 1);
      FRecord[At] = 1;
      std::memcpy(&FRecord[At + 1], P.Text->c_str(), P.Text->size() + 1);
    }
    TDataCursor* R = nullptr;
    std::string Plan;
    try {
      FStatement->ExecuteStatement(R, uint16_t(FDefinitions.size()), FDefinitions.data(), FRecord.data(), false, Plan,
                                   false, false, false);
    } catch (const std::exception& E) {
      throw std::runtime_error(FSql + ": " + E.what());
    }
    if (R == nullptr || D == nullptr) return;
    FRow.assign(size_t(R->RecordSize()), 0);
    R->SetToBegin();
    while (R->GetNextRecord(FRow.data()) == 0) {
      ++D->Rows;
      for (uint16_t F = 1; F <= R->FieldCount(); ++F) {
        const TFieldDefinition& Def = *R->GetFieldDefinition(F);
        if (Def.Hidden) break;
        uint8_t V[600] = {};
        bool Blank = true;
        R->GetField(F, FRow.data(), V, Blank, int32_t(sizeof(V)));
        if (Blank) continue;
        if (Def.DataType == QORVEL_INTEGER) {
          int32_t X;
          std::memcpy(&X, V, 4);
          D->Sum += X;
        } else if (Def.DataType == QORVEL_SMALLINT) {
          int16_t X;
          std::memcpy(&X, V, 2);
          D->Sum += X;
        } else if (Def.DataType == QORVEL_LARGEINT) {
          int64_t X;
          std::memcpy(&X, V, 8);
          D->Sum += X;
        } else if (Def.DataType == QORVEL_FLOAT) {
          double X;
          std::memcpy(&X, V, 8);
          D->Sum += int64_t(std::trunc(X));
        } else {
          D->Length += int64_t(std::strlen(reinterpret_cast<const char*>(V)));
        }
      }
    }
  }

private:
  static TFieldDefinition Field(uint16_t Num, uint8_t Type, uint16_t Size, uint16_t Offset) {
    TFieldDefinition F;
    F.FieldNum = Num;
    F.FieldName = "p";
    F.DataType = Type;
    F.DataSize = Size;
    F.Offset = Offset;
    return F;
  }

  std::string FSql;
  std::unique_ptr<TQueryStatement> FStatement;
  std::vector<TFieldDefinition> FParams;
  std::vector<const TFieldDefinition*> FDefinitions;
  std::vector<uint8_t> FRecord, FRow;
};

// The parameters a, b, c of row I + 1 of a table, as its insert writes it;
// the text lives until the next call.
inline std::function<TParams(uint32_t)> RowParams(const TRowValues& Row) {
  auto Text = std::make_shared<std::string>();
  return [Row, Text](uint32_t I) {
    int32_t A = 0, B = 0;
    Row(I + 1, A, B, *Text);
    return TParams{{A, B}, Text.get()};
  };
}

}  // namespace qorvel::bench
