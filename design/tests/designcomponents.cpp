/*
 * Builds session and database components behind plain TComponent pointers, and reads or resets
 * engine state, so that tests can use them without the component headers.
 */
#include "designcomponents.h"

#include "components/database.h"
#include "components/session.h"
#include "engine/engineinstance.h"
#include "host/definitions.h"

namespace qorvel {

std::unique_ptr<TComponent> MakeSession(const std::string& SessionName) {
  auto S = std::make_unique<TQORVELSession>();
  S->SetSessionName(SessionName);
  return S;
}

std::unique_ptr<TComponent> MakeDatabase(const std::string& SessionName, const std::string& DatabaseName,
                                         const std::string& Directory) {
  auto D = std::make_unique<TQORVELDatabase>();
  D->SetSessionName(SessionName);
  D->SetDatabaseName(DatabaseName);
  D->SetDirectory(Directory);
  return D;
}

int BoundDatabaseCount(const std::string& SessionName) {
  auto* S = dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(SessionName));
  // -1 means no such session was found, which keeps it apart from a session with 0 databases.
  return S ? S->DatabaseCount() : -1;
}

std::vector<std::string> IndexDefNames(const TIndexDefs& Defs) {
  std::vector<std::string> Names;
  for (int I = 0; I < Defs.Count(); ++I) Names.push_back(Defs.Items(I)->Name());
  return Names;
}

void ResetEngine() {
  // The engine is deactivated first, so Initialize runs on an inactive engine.
  EngineInstance()->SetActive(false);
  EngineInstance()->Initialize();
}

}  // namespace qorvel
