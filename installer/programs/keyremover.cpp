// keyremover PERSONALITY VERSION FOLDER SEARCHPATHKEY [OPTIONSKEY]
#include <iostream>

#include "installer/keyremover.h"

int main(int Argc, char** Argv) {
  using namespace qorvel;
  TApplication App;
  App.Title = "Package Installation";
  TMainForm Form("RepositoryImage");
  App.MainForm = &Form;
  Form.FormCreate(App);
  // Arguments left out read as empty strings, so a run without any stops at the empty search path
  // key.
  RunKeyRemover(TProgramArguments(Argc, Argv), App, Form, std::cerr);
  return 0;
}
