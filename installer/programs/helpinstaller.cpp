// helpinstaller UNUSED VERSION VALUENAME SOURCEFOLDER FILENAME IDEKEY
#include <iostream>

#include "installer/helpfiles.h"

int main(int Argc, char** Argv) {
  using namespace qorvel;
  TApplication App;
  App.Title = "HTML Help Installation";
  TMainForm Form("HelpImage");
  App.MainForm = &Form;
  Form.FormCreate(App);
  RunHelpInstaller(TProgramArguments(Argc, Argv), App, Form, std::cerr);
  // The job returns no result, so the exit code is 0 even when the help file was not installed.
  return 0;
}
