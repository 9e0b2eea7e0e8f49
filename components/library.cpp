/*
 * Keeps the process's default engine and session components behind two file-level pointers.
 * StartLibrary fills them and FinishLibrary empties them; GEngine alone records whether the
 * library is started, so repeated calls to either do nothing and a start after a finish builds new
 * components.
 */
#include "components/library.h"

#include <mutex>

#include "components/database.h"
#include "components/engine.h"
#include "components/query.h"
#include "components/session.h"
#include "components/table.h"

namespace qorvel {

namespace {

TQORVELEngine* GEngine = nullptr;
TQORVELSession* GSession = nullptr;

}  // namespace

TQORVELEngine* Engine() { return GEngine; }
TQORVELSession* Session() { return GSession; }

void RegisterComponentClasses() {
  RegisterComponentClass("TQORVELEngine", [](TComponent* Owner) { return new TQORVELEngine(Owner); });
  RegisterComponentClass("TQORVELSession", [](TComponent* Owner) { return new TQORVELSession(Owner); });
  RegisterComponentClass("TQORVELDatabase", [](TComponent* Owner) { return new TQORVELDatabase(Owner); });
  RegisterComponentClass("TQORVELQuery", [](TComponent* Owner) { return new TQORVELQuery(Owner); });
  RegisterComponentClass("TQORVELTable", [](TComponent* Owner) { return new TQORVELTable(Owner); });
}

void StartLibrary() {
  if (GEngine) return;
  RegisterComponentClasses();
  GEngine = new TQORVELEngine();
  GSession = new TQORVELSession();
  GSession->SetSessionName("Default");
}

void FinishLibrary() {
  if (!GEngine) return;
  delete GEngine;
  GEngine = nullptr;
  // Whatever sessions the application left registered go too; each leaves
  // the engine's list as it is freed.
  while (EngineInstance()->GetSessionCount() > 0) {
    const int Last = EngineInstance()->GetSessionCount() - 1;
    TRegisteredSession* S = EngineInstance()->GetSession(Last);
    // A registered session that is not a component is only taken off the list, not deleted; if it
    // stayed there, the loop would not end.
    if (auto* Component = dynamic_cast<TQORVELSession*>(S)) delete Component;
    else EngineInstance()->RemoveSession(S);
  }
  // The loop has freed the default session like other registered components, so only the pointer
  // is reset.
  GSession = nullptr;
}

}  // namespace qorvel
