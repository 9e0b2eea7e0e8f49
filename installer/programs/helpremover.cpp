// helpremover UNUSED VERSION VALUENAME UNUSED FILENAME IDEKEY
#include <iostream>

#include "installer/helpfiles.h"

int main(int Argc, char** Argv) {
  using namespace qorvel;
  TApplication App;
  App.Title = "Help Installation";
  TMainForm Form("HelpImage");
  App.MainForm = &Form;
  Form.FormCreate(App);
  RunHelpRemover(TProgramArguments(Argc, Argv), App, Form, std::cerr);
  return 0;
}
