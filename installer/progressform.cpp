/*
 * Builds the fixed layout of the progress window in the constructor and fills in both icons later,
 * when FormCreate is handed the application. It also stores the program's arguments.
 */
#include "installer/progressform.h"

namespace qorvel {

TMainForm::TMainForm(const std::string& ImageName) {
  SetName("MainForm");
  BorderStyle = TFormBorderStyle::bsNone;
  BorderIcons = false;
  FormStyle = TFormStyle::fsStayOnTop;
  Position = TPosition::poScreenCenter;
  ClientWidth = 421;
  ClientHeight = 65;
  FontName = "MS Sans Serif";
  FontSize = 8;

  Bevel = new TBevel(this);
  Bevel->SetName("Bevel");
  // Covers the whole client area, so the client size must be set first.
  Bevel->SetBounds(0, 0, ClientWidth, ClientHeight);
  Bevel->Style = TBevelStyle::bsRaised;

  Image = new TImage(this);
  Image->SetName(ImageName);
  Image->SetBounds(8, 8, 57, 49);
  Image->Center = true;

  ProgressLabel = new TLabel(this);
  ProgressLabel->SetName("ProgressLabel");
  ProgressLabel->SetBounds(80, 24, 329, 17);
  ProgressLabel->Alignment = TAlignment::taCenter;
  ProgressLabel->WordWrap = true;
  ProgressLabel->AutoSize = false;
}

void TMainForm::FormCreate(const TApplication& App) {
  Image->Picture = App.Icon;
  Icon = App.Icon;
}

TProgramArguments::TProgramArguments(int Argc, const char* const* Argv) {
  // Starts at 1 to skip the program name: Argv[1] is stored at index 0 and read back as position
  // 1.
  for (int I = 1; I < Argc; ++I) FArgs.emplace_back(Argv[I]);
}

}  // namespace qorvel
