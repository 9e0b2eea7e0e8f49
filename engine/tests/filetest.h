// Small helpers of the file-layer tests: a scratch folder, the code of a
// raised engine error, and a registry left empty after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine/dataengine.h"
#include "engine/engineerror.h"

namespace qorvel {

// The engine error code an action raises, 0 when it raises none.
template <class TAction>
uint16_t ErrorOf(TAction&& Action) {
  try {
    Action();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

class TFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* Base = std::getenv("QORVEL_TEST_TMP");
    std::string Root = Base != nullptr && *Base != '\0' ? Base : "/tmp";
    std::filesystem::create_directories(Root);
    std::string Template = Root + "/filesXXXXXX";
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template + "/";
  }
  void TearDown() override {
    TDataEngine* E = DataEngine();
    {
      std::lock_guard<std::recursive_mutex> Guard(E->FPhysicalFileListSection);
      E->FreePhysicalFiles();
    }
    {
      std::lock_guard<std::recursive_mutex> Guard(E->FMemoryFileListSection);
      E->FreeMemoryFiles();
    }
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
  }

  std::string Dir;
};

}  // namespace qorvel
