// The small progress window the installer programs show while they work:
// borderless and on top, an image at the left and a centred progress text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "host/forms.h"

namespace qorvel {

class TMainForm : public TForm {
public:
  // ImageName names the image control ("RepositoryImage", "HelpImage").
  explicit TMainForm(const std::string& ImageName);
  std::string ClassName() const override { return "TMainForm"; }

  // Shows the application's icon in the image and uses it as the window's.
  void FormCreate(const TApplication& App);

  TBevel* Bevel;
  TImage* Image;
  TLabel* ProgressLabel;
};

// The arguments of a program by position from 1; empty when not given.
class TProgramArguments {
public:
  TProgramArguments(int Argc, const char* const* Argv);
  explicit TProgramArguments(std::vector<std::string> Args) : FArgs(std::move(Args)) {}
  std::string operator[](size_t Position) const {
    return Position >= 1 && Position <= FArgs.size() ? FArgs[Position - 1] : std::string();
  }

private:
  std::vector<std::string> FArgs;
};

}  // namespace qorvel
