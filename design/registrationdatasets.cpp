// The registration's dataset side: the table, the query and the update SQL
// object on the palette, the editors of the datasets' properties and their
// structure-view nodes.
#include <memory>

#include "components/query.h"
#include "components/table.h"
#include "components/updatesql.h"
#include "design/registrationparts.h"
#include "host/fieldtypes.h"

namespace qorvel {

namespace {

// Starts from the base access, which brings the default session's name and class, and adds getters
// and setters that work for both tables and queries. The casts are to references, so a component
// that is not a TQORVELDBDataSet raises std::bad_cast instead of being skipped.
TQORVELNodeAccess DataSetNodeAccess() {
  TQORVELNodeAccess A = DesignNodeAccessBase();
  A.SessionName = [](const TComponent& C) { return dynamic_cast<const TQORVELDBDataSet&>(C).SessionName(); };
  A.SetSessionName = [](TComponent& C, const std::string& V) { dynamic_cast<TQORVELDBDataSet&>(C).SetSessionName(V); };
  A.DatabaseName = [](const TComponent& C) { return dynamic_cast<const TQORVELDBDataSet&>(C).DatabaseName(); };
  A.SetDatabaseName = [](TComponent& C, const std::string& V) {
    dynamic_cast<TQORVELDBDataSet&>(C).SetDatabaseName(V);
  };
  return A;
}

}  // namespace

std::vector<TComponentClassInfo> DataSetPaletteClasses() {
  return {ClassInfo<TQORVELTable>("TQORVELTable", "TQORVELDBDataSet"),
          ClassInfo<TQORVELQuery>("TQORVELQuery", "TQORVELDBDataSet"),
          ClassInfo<TQORVELUpdateSQL>("TQORVELUpdateSQL", "TQORVELSQLUpdateObject")};
}

// Each access object is used twice: in the registration record and, by copy, inside the factory
// that builds the editor. The name lists are passed as functions, so registering reads no session,
// database or table; that happens when an editor calls its function.
void RegisterDataSetPropertyEditors(TDesignHost& Host) {
  const TPropertyAccess Session = StringAccess<TQORVELDBDataSet>("SessionName", &TQORVELDBDataSet::SessionName,
                                                                 &TQORVELDBDataSet::SetSessionName);
  // Session names do not depend on the edited dataset, so this function ignores its component,
  // unlike the ones below.
  Host.RegisterPropertyEditor(
      {"string", "TQORVELDBDataSet", "SessionName", "TQORVELSessionNameProperty", Session,
       NameListFactory<TQORVELSessionNameProperty>(Session, [](TComponent&) { return SessionNameList(); })});

  const TPropertyAccess DatabaseName = StringAccess<TQORVELDBDataSet>(
      "DatabaseName", &TQORVELDBDataSet::DatabaseName, &TQORVELDBDataSet::SetDatabaseName);
  Host.RegisterPropertyEditor(
      {"string", "TQORVELDBDataSet", "DatabaseName", "TQORVELDatabaseNameProperty", DatabaseName,
       NameListFactory<TQORVELDatabaseNameProperty>(
           DatabaseName, [](TComponent& C) { return DatabaseNameList(dynamic_cast<TQORVELDBDataSet&>(C)); })});

  const TPropertyAccess TableName =
      StringAccess<TQORVELTable>("TableName", &TQORVELTable::TableName, &TQORVELTable::SetTableName);
  Host.RegisterPropertyEditor(
      {"string", "TQORVELTable", "TableName", "TQORVELTableNameProperty", TableName,
       NameListFactory<TQORVELTableNameProperty>(
           TableName, [](TComponent& C) { return TableNameList(dynamic_cast<TQORVELTable&>(C)); })});

  const TPropertyAccess IndexName =
      StringAccess<TQORVELTable>("IndexName", &TQORVELTable::IndexName, &TQORVELTable::SetIndexName);
  Host.RegisterPropertyEditor({"string", "TQORVELTable", "IndexName", "TQORVELIndexNameProperty", IndexName,
                               NameListFactory<TQORVELIndexNameProperty>(IndexName, [](TComponent& C) {
                                 // TableIndexList returns copies of the names and flags, so the
                                 // list stays valid after its temporary database binding has
                                 // ended.
                                 return IndexNameList(TableIndexList(dynamic_cast<TQORVELTable&>(C)));
                               })});

  const TPropertyAccess IndexFieldNames = StringAccess<TQORVELTable>(
      "IndexFieldNames", &TQORVELTable::IndexFieldNames, &TQORVELTable::SetIndexFieldNames);
  Host.RegisterPropertyEditor(
      {"string", "TQORVELTable", "IndexFieldNames", "TQORVELIndexFieldNamesProperty", IndexFieldNames,
       NameListFactory<TQORVELIndexFieldNamesProperty>(IndexFieldNames, [](TComponent& C) {
         // Shorter than the IndexName list where definitions cannot be chosen by fields: with an
         // ascending index on "A" and a descending one on "B", IndexName offers both names but
         // this list holds "A" alone.
         return IndexFieldNamesList(TableIndexList(dynamic_cast<TQORVELTable&>(C)));
       })});

  const TPropertyAccess MasterFields =
      StringAccess<TQORVELTable>("MasterFields", &TQORVELTable::MasterFields, &TQORVELTable::SetMasterFields);
  Host.RegisterPropertyEditor({"string", "TQORVELTable", "MasterFields", "TQORVELTableFieldLinkProperty",
                               MasterFields, PlainFactory<TQORVELTableFieldLinkProperty>(MasterFields)});

  // The collection editor works on the query's parameters themselves; no
  // text is read or written.
  const TPropertyAccess Params = {"Params", {}, {}};
  Host.RegisterPropertyEditor({"TQORVELParams", "TQORVELQuery", "Params", "TQORVELQueryParamsProperty", Params,
                               PlainFactory<TQORVELQueryParamsProperty>(Params)});
}

void RegisterDataSetSprigTypes(TDesignHost& Host) {
  TQORVELNodeAccess Update = DesignNodeAccessBase();
  // True only while all three statements are empty; filling in any one of them, say just the
  // insert text, makes it false.
  Update.Problems = [](const TComponent& C) {
    const auto& U = dynamic_cast<const TQORVELUpdateSQL&>(C);
    return U.ModifySQL().empty() && U.InsertSQL().empty() && U.DeleteSQL().empty();
  };
  Host.RegisterSprigType("TQORVELUpdateSQL", "TQORVELUpdateSQLSprig", SprigFactory<TQORVELUpdateSQLSprig>(Update));
  // This node class is built from the item alone, so it has its own lambda; SprigFactory would
  // pass a node access as well.
  Host.RegisterSprigType("TQORVELDataSet", "TQORVELDataSetSprig", [](TComponent* Item) -> std::unique_ptr<TSprig> {
    return std::make_unique<TQORVELDataSetSprig>(Item);
  });
  const TQORVELNodeAccess DataSet = DataSetNodeAccess();
  Host.RegisterSprigType("TQORVELDBDataSet", "TQORVELDBDataSetSprig", SprigFactory<TQORVELDBDataSetSprig>(DataSet));
  // Tables and queries each extend their own copy of the shared access, so the table name getter
  // does not reach query nodes, nor the empty-SQL check table nodes.
  TQORVELNodeAccess Table = DataSet;
  Table.TableName = [](const TComponent& C) { return dynamic_cast<const TQORVELTable&>(C).TableName(); };
  Host.RegisterSprigType("TQORVELTable", "TQORVELTableSprig", SprigFactory<TQORVELTableSprig>(Table));
  TQORVELNodeAccess Query = DataSet;
  Query.Problems = [](const TComponent& C) { return dynamic_cast<const TQORVELQuery&>(C).SQL().empty(); };
  Host.RegisterSprigType("TQORVELQuery", "TQORVELQuerySprig", SprigFactory<TQORVELQuerySprig>(Query));
}

// --- Name lists and the database binding ---

std::vector<std::string> DatabaseNameList(const TQORVELDBDataSet& DataSet) {
  return DatabaseNamesOf(DataSet.SessionName());
}

// Goes by the session and database names alone; a database handed to the table directly is not
// consulted here, whereas TableIndexList does use it.
std::vector<std::string> TableNameList(TQORVELTable& Table) {
  return TableNamesOf(Table.SessionName(), Table.DatabaseName());
}

// Keeps a reference to the dataset, which must therefore outlive the binding.
TDesignDatabaseBinding::TDesignDatabaseBinding(TQORVELDBDataSet& DataSet) : FDataSet(DataSet) {
  // Returning here leaves FClose empty, which tells the destructor that there is nothing to undo.
  if (DataSet.Active() || DataSet.DirectDatabase()) return;
  TDesignDatabase D = OpenDesignDatabase(DataSet.SessionName(), DataSet.DatabaseName());
  // Without a session the dataset's own error says that it has no database.
  if (!D.Close) return;
  FClose = std::move(D.Close);
  DataSet.SetDirectDatabase(D.Handle);
}

TDesignDatabaseBinding::~TDesignDatabaseBinding() {
  if (!FClose) return;
  // The dataset lets go of the handle before the database is closed, so it never points at a
  // closed one.
  FDataSet.SetDirectDatabase(nullptr);
  try {
    FClose();
  } catch (...) {
    // Closing what the design call opened must not mask the call's result.
  }
}

// The binding is declared first so that it lasts until the descriptions have been read and copied.
// Each flag is a bit test of its own: an index with just ixExpression set gives Descending false
// and Expression true.
std::vector<TIndexListEntry> TableIndexList(TQORVELTable& Table) {
  TDesignDatabaseBinding Binding(Table);
  std::vector<TIndexListEntry> Entries;
  for (const TIndexDescription& I : Table.IndexDescriptions())
    Entries.push_back({I.Name, I.Fields, (I.Options & ixDescending) != 0, (I.Options & ixExpression) != 0});
  return Entries;
}

// --- The master-detail link designer ---

TQORVELTableFieldLinkProperty::TQORVELTableFieldLinkProperty(TDesignHost& Host, TComponent& Component,
                                                             TPropertyAccess Access)
    : TFieldLinkProperty(Host, Component, std::move(Access)) {}

// After a finished Edit the pointers are already null, and this second Release does nothing.
TQORVELTableFieldLinkProperty::~TQORVELTableFieldLinkProperty() { Release(); }

// The designer's callbacks reach the table through here, so a call outside Edit raises an
// exception rather than dereferencing null.
TQORVELTable& TQORVELTableFieldLinkProperty::Copy() const {
  if (!FTable) throw Exception("The link designer is not running");
  return *FTable;
}

// The order matters: the copy is closed while its database is still open, then the binding goes,
// whose destructor still writes to the copy, and the copy goes last. Resetting FTable before
// FBinding would leave the binding with a dangling reference.
void TQORVELTableFieldLinkProperty::Release() {
  try {
    if (FTable) FTable->Close();
  } catch (...) {
    // The copy goes all the same.
  }
  FIndexDefs.reset();
  FBinding.reset();
  FTable.reset();
}

// The edited table is only read until the designer returns true, so a cancelled edit or an
// exception on the way leaves it as it was.
void TQORVELTableFieldLinkProperty::Edit() {
  auto& Edited = dynamic_cast<TQORVELTable&>(GetComponent());
  // Whatever happens, the copy, its definitions and its database go again.
  struct TRelease {
    TQORVELTableFieldLinkProperty& P;
    ~TRelease() { P.Release(); }
  } ReleaseAtEnd{*this};
  FTable = std::make_unique<TQORVELTable>();
  // Needed before the designer runs, because GetIndexNames dereferences it.
  FIndexDefs = NewIndexDefs();
  FTable->SetSessionName(Edited.SessionName());
  FTable->SetDatabaseName(Edited.DatabaseName());
  FTable->SetTableName(Edited.TableName());
  // One index property is carried over, and field names win: with IndexFieldNames "A;B" the
  // IndexName is not copied. With both empty, the empty index name is set.
  if (!Edited.IndexFieldNames().empty()) FTable->SetIndexFieldNames(Edited.IndexFieldNames());
  else FTable->SetIndexName(Edited.IndexName());
  FTable->SetMasterFields(Edited.MasterFields());
  // A table handed its engine database directly shares it with the copy.
  FTable->SetDirectDatabase(Edited.DirectDatabase());
  // Comes after the names and the direct handle are set, since the binding reads them: with a
  // handle present it does nothing, otherwise it opens the named database. It must also precede
  // Open, which needs the database.
  FBinding = std::make_unique<TDesignDatabaseBinding>(*FTable);
  FTable->Open();
  const auto& Designer = LinkDesigner();
  // With no designer installed the edit ends here without a change.
  if (!Designer || !Designer(*this)) return;
  Edited.SetMasterFields(FTable->MasterFields());
  // The same choice as when the copy was filled, now made from what the designer left in the copy.
  if (!FTable->IndexFieldNames().empty()) Edited.SetIndexFieldNames(FTable->IndexFieldNames());
  else Edited.SetIndexName(FTable->IndexName());
}

std::vector<std::string> TQORVELTableFieldLinkProperty::GetIndexNames() {
  TQORVELTable& T = Copy();
  // Cleared first, so that repeated calls do not pile up duplicates; the definitions and the
  // returned names are then filled in the same order.
  ClearIndexDefs(*FIndexDefs);
  std::vector<std::string> Names;
  for (const TIndexDescription& I : T.IndexDescriptions()) {
    AddIndexDef(*FIndexDefs, I.Name, I.Fields, I.Options);
    Names.push_back(I.Name);
  }
  return Names;
}

// Returns the table's own value, so the primary index comes back as the empty name, not as the
// label that SetIndexName accepts.
std::string TQORVELTableFieldLinkProperty::GetIndexName() { return Copy().IndexName(); }

// The designer lists the primary index under its own label; the table
// selects it by the empty name.
void TQORVELTableFieldLinkProperty::SetIndexName(const std::string& Value) {
  Copy().SetIndexName(Value == SPrimaryIndexLabel ? std::string() : Value);
}

std::string TQORVELTableFieldLinkProperty::GetIndexFieldNames() { return Copy().IndexFieldNames(); }
// Like the other setters, this changes just the copy; Edit carries the result over afterwards.
void TQORVELTableFieldLinkProperty::SetIndexFieldNames(const std::string& Value) { Copy().SetIndexFieldNames(Value); }
std::string TQORVELTableFieldLinkProperty::GetMasterFields() { return Copy().MasterFields(); }
void TQORVELTableFieldLinkProperty::SetMasterFields(const std::string& Value) { Copy().SetMasterFields(Value); }

// Asks the copy anew on each call, in index field order; a field count of zero gives an empty
// list.
std::vector<std::string> TQORVELTableFieldLinkProperty::GetIndexFieldList() {
  TQORVELTable& T = Copy();
  std::vector<std::string> Fields;
  for (int32_t I = 0; I < T.IndexFieldCount(); ++I) Fields.push_back(T.GetIndexField(I)->FieldName());
  return Fields;
}

}  // namespace qorvel
