// A registry folder of its own for each test: QORVEL_REGISTRY_DIR points at
// a fresh folder under the test tree and is restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/registry.h"

namespace qorvel {

// SetUp must run before the helpers are used, because they find the hive through the environment
// variable it sets.
class ScratchRegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* Base = std::getenv("QORVEL_TEST_TMP");
    const std::string Root = Base != nullptr && *Base != '\0' ? Base : "/tmp";
    std::filesystem::create_directories(Root);
    std::string Template = Root + "/registryXXXXXX";
    // mkdtemp replaces the six X's in the string's own buffer, so Template holds the real folder
    // name afterwards.
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template + "/";
    // The old value is copied before setenv, which may invalidate the pointer. HadSaved tells a
    // variable set to empty text from one that was not set.
    if (const char* Old = std::getenv(RegistryDirVariable)) Saved = Old, HadSaved = true;
    ::setenv(RegistryDirVariable, (Dir + "reg").c_str(), 1);
  }
  void TearDown() override {
    if (HadSaved)
      ::setenv(RegistryDirVariable, Saved.c_str(), 1);
    else
      ::unsetenv(RegistryDirVariable);
    // With an error code remove_all reports failure without throwing, so cleanup trouble does not
    // fail the test.
    std::error_code Ignored;
    std::filesystem::remove_all(Dir, Ignored);
  }

  static std::string HiveText(TRegistryRoot Root) {
    // A hive that does not exist reads as empty text.
    std::ifstream In(RegistryHiveFile(Root), std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
  static void WriteHive(TRegistryRoot Root, const std::string& Text) {
    std::filesystem::create_directories(std::filesystem::path(RegistryHiveFile(Root)).parent_path());
    // Writes the raw text past TRegistry, so it may be malformed. The temporary stream closes at
    // the end of the statement, before a test opens the hive.
    std::ofstream(RegistryHiveFile(Root), std::ios::binary) << Text;
  }
  // Sets a string value, creating its key.
  static void Put(TRegistryRoot Root, const std::string& Key, const std::string& Name, const std::string& Value) {
    TRegistry R(Root);
    // A failure here returns from Put alone; the calling test is marked failed but runs on.
    ASSERT_TRUE(R.OpenKey(Key, true));
    R.WriteString(Name, Value);
  }
  static std::string Get(TRegistryRoot Root, const std::string& Key, const std::string& Name) {
    TRegistry R(Root);
    // The two markers let a test tell a missing key from a missing value or an empty one.
    if (!R.OpenKey(Key, false)) return "<no key>";
    if (!R.ValueExists(Name)) return "<no value>";
    return R.ReadString(Name);
  }

  std::string Dir;
  std::string Saved;
  bool HadSaved = false;
};

}  // namespace qorvel
