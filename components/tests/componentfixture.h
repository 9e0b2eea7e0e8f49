// The session and database component tests: a default session named
// "Default" for each test (as library start-up makes one), a scratch folder,
// and the engine put back to its defaults afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "components/database.h"
#include "components/session.h"
#include "engine/engineinstance.h"
#include "engine/tests/filetest.h"

namespace qorvel {

class ComponentTest : public TFileTest {
protected:
  void SetUp() override {
    TFileTest::SetUp();
    ASSERT_EQ(EngineInstance()->GetSessionCount(), 0) << "a session of another test is still registered";
    Default = std::make_unique<TQORVELSession>();
    Default->SetSessionName("Default");
  }
  void TearDown() override {
    Default.reset();
    EngineInstance()->SetActive(false);
    EngineInstance()->Initialize();
    TFileTest::TearDown();
  }
  template <typename F>
  static std::string ErrorOf(F&& Action) {
    try {
      Action();
    } catch (const std::exception& E) {
      return E.what();
    }
    return "";
  }

  std::unique_ptr<TQORVELSession> Default;
};

}  // namespace qorvel
