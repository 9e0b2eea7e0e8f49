// Host runtime stand-in: a list of strings, each with an associated object
// pointer, optionally kept sorted.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>
#include <vector>

#include "host/sysutils.h"

namespace qorvel {

enum class TDuplicates { dupIgnore, dupAccept, dupError };

class QORVEL_API TStringList {
public:
  TStringList() = default;
  virtual ~TStringList() = default;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const std::string& Strings(int32_t Index) const;
  void* Objects(int32_t Index) const;
  void SetObject(int32_t Index, void* Object);

  // Adds a text; a sorted list puts it at its place and, with dupIgnore,
  // answers the index of an equal item instead of adding it again.
  int32_t Add(const std::string& S) { return AddObject(S, nullptr); }
  virtual int32_t AddObject(const std::string& S, void* Object);
  // Inserting at a position is refused in a sorted list.
  void Insert(int32_t Index, const std::string& S, void* Object = nullptr);
  void Delete(int32_t Index);
  void Clear() { FItems.clear(); }
  int32_t IndexOf(const std::string& S);

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }

  // Binary search of a sorted list: true when found; Index receives the
  // position of the match or the insertion point.
  virtual bool Find(const std::string& S, int32_t& Index);
  virtual void Sort();

protected:
  // The comparison of Find and Sort: ASCII letters without regard to case.
  virtual int32_t CompareStrings(const std::string& A, const std::string& B) const;
  struct TItem {
    std::string S;
    void* Object;
  };
  std::vector<TItem> FItems;
  void InsertItem(int32_t Index, const std::string& S, void* Object);

private:
  bool FSorted = false;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
};

}  // namespace qorvel
