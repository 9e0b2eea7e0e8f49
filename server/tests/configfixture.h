// A scratch folder and a configuration file in it, with the log lines the
// configuration sent.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "server/configuration.h"

namespace qorvel {

// gtest builds a new fixture object for each test, so folder, settings and log lines start fresh
// every time. The log callback keeps a pointer to the fixture, so a configuration from Make must
// not outlive it.
class TConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* Base = std::getenv("QORVEL_TEST_TMP");
    std::string Root = Base != nullptr && *Base != '\0' ? Base : "/tmp";
    std::filesystem::create_directories(Root);
    std::string Template = Root + "/serverXXXXXX";
    // mkdtemp overwrites the six X characters in Template itself, which is why Dir is put together
    // after the call.
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template + "/";
    // The name is given without an extension; the configuration's file is then found as
    // server.scf, which FileName() returns.
    Settings.FileName = Dir + "server";
  }
  void TearDown() override {
    std::error_code Ignored;
    // The error_code overload reports a failed removal through Ignored instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(Dir, Ignored);
  }

  std::unique_ptr<TServerConfiguration> Make() {
    return std::make_unique<TServerConfiguration>(
        Settings, [this](TLogCategory C, TLogEventType T, const std::string& Text) {
          EXPECT_EQ(T, TLogEventType::leConfiguration);
          LogLines.push_back({C, Text});
        });
  }
  std::unique_ptr<TServerConfiguration> MakeAndRead() {
    auto C = Make();
    C->ReadFromFile();
    return C;
  }

  std::string FileName() const { return Dir + "server.scf"; }
  std::vector<uint8_t> FileBytes(const std::string& Name) const {
    std::ifstream In(Name, std::ios::binary);
    // A file that cannot be opened reads as an empty vector.
    return {std::istreambuf_iterator<char>(In), {}};
  }
  void WriteBytes(const std::string& Name, const std::vector<uint8_t>& Bytes) const {
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  }
  bool Logged(const std::string& Part) const {
    for (const auto& L : LogLines)
      if (L.second.find(Part) != std::string::npos) return true;
    return false;
  }

  std::string Dir;
  TConfigurationSettings Settings;
  std::vector<std::pair<TLogCategory, std::string>> LogLines;
};

}  // namespace qorvel
