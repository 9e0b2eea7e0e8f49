// Splitting a SQL script into statements and its parameter references into
// positional markers.
#include <string>

#include "components/params.h"

namespace qorvel {

namespace {

bool IsNameChar(unsigned char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' ||
         (C >= 128 && C <= 254) || C == '!' || C == '$' || C == '@';
}

// Reads a script and counts its lines the way the engine's SQL lexer does,
// so that the error positions it reports for a statement, offset by where
// the statement starts, point into the script.
class TScriptReader {
public:
  TScriptReader(const std::string& Script, TSQLScriptCounters& Counters)
      : FScript(Script), FCounters(Counters), FPos(size_t(std::max(Counters.Pos, 1) - 1)),
        FLineStart(FPos - size_t(std::max(Counters.Column, 1) - 1)) {
    if (FLineStart > FPos) FLineStart = FPos;
  }
  ~TScriptReader() {
    FCounters.Pos = int32_t(FPos + 1);
    FCounters.Column = int32_t(FPos - FLineStart + 1);
  }

  bool AtEnd() const { return FPos >= FScript.size(); }
  char Peek(size_t Ahead = 0) const { return FPos + Ahead < FScript.size() ? FScript[FPos + Ahead] : '\0'; }
  // Copies one character; a line end is counted when asked.
  void Copy(std::string& Out, bool CountLines) {
    const char C = FScript[FPos++];
    Out += C;
    if (!CountLines) return;
    if (C == '\r' && Peek() == '\n') {
      Out += FScript[FPos++];
      NewLine();
    } else if (C == '\r' || C == '\n') {
      NewLine();
    }
  }
  void Skip() { ++FPos; }

  // Blanks and comments, copied with their line ends counted; false when
  // nothing was there.
  bool CopyBlanksAndComments(std::string& Out) {
    bool Any = false;
    for (;;) {
      if (!AtEnd() && static_cast<unsigned char>(Peek()) <= 32) {
        Copy(Out, true);
      } else if (Peek() == '-' && Peek(1) == '-') {
        while (!AtEnd() && Peek() != '\r' && Peek() != '\n') Copy(Out, false);
      } else if (Peek() == '/' && Peek(1) == '*') {
        Copy(Out, false);
        Copy(Out, false);
        while (!AtEnd() && !(Peek() == '*' && Peek(1) == '/')) Copy(Out, true);
        if (!AtEnd()) {
          Copy(Out, false);
          Copy(Out, false);
        }
      } else {
        return Any;
      }
      Any = true;
    }
  }

  // A quoted string or name up to its closing quote (doubled quotes stand
  // for one); line ends inside are copied but not counted.
  void CopyQuoted(std::string& Out) {
    const char Quote = Peek();
    Copy(Out, false);
    while (!AtEnd()) {
      if (Peek() == Quote) {
        Copy(Out, false);
        if (Peek() != Quote) return;
      }
      Copy(Out, false);
    }
  }

  void CopyBracketed(std::string& Out) {
    while (!AtEnd()) {
      const char C = Peek();
      Copy(Out, false);
      if (C == ']') return;
    }
  }

  // The name after a colon (already skipped).
  std::string ReadParamName() {
    std::string Name;
    if (Peek() == '"') {
      Skip();
      while (!AtEnd()) {
        if (Peek() == '"') {
          Skip();
          if (Peek() != '"') return Name;
        }
        Name += Peek();
        Skip();
      }
    } else if (Peek() == '[') {
      Skip();
      while (!AtEnd() && Peek() != ']') {
        Name += Peek();
        Skip();
      }
      if (!AtEnd()) Skip();
    } else {
      while (!AtEnd() && IsNameChar(static_cast<unsigned char>(Peek()))) {
        Name += Peek();
        Skip();
      }
    }
    return Name;
  }

private:
  void NewLine() {
    ++FCounters.Line;
    FLineStart = FPos;
  }

  const std::string& FScript;
  TSQLScriptCounters& FCounters;
  size_t FPos;
  size_t FLineStart;
};

}  // namespace

std::string TQORVELParams::ParseSQL(const std::string& Script, TSQLScriptCounters& Counters, bool CreateParams) {
  if (CreateParams) Clear();
  std::string Text;
  Counters.LastLine = Counters.Line;
  Counters.LastColumn = Counters.Column;
  TScriptReader R(Script, Counters);
  while (!R.AtEnd()) {
    if (R.CopyBlanksAndComments(Text)) continue;
    const char C = R.Peek();
    if (C == '\'' || C == '"') {
      R.CopyQuoted(Text);
    } else if (C == '[') {
      R.CopyBracketed(Text);
    } else if (C == ':') {
      R.Skip();
      const std::string Name = R.ReadParamName();
      if (CreateParams && !Name.empty()) CreateParam(ftUnknown, Name);
      Text += '?';
    } else if (C == ';') {
      R.Skip();
      R.CopyBlanksAndComments(Text);
      break;
    } else {
      R.Copy(Text, false);
    }
  }
  return Text;
}

}  // namespace qorvel
