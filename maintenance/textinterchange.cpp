// Delimited text files: the export writes a cursor's records one line per
// record, the import appends the lines of such a file as new records. Both
// stream the file through one 64 KB buffer.
//
// The export writes a temporary file beside the target and renames it into
// place once it is complete and synced, so that a failed export leaves a
// file already there whole. On a server's engine session the file name
// comes from a client: it must name a file inside the database's folder.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/platform.h"
#include "foundation/rights.h"
#include "foundation/textformats.h"
#include "foundation/tokenizer.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

// Moves records between a cursor and a delimited text file. ExportTable and ImportTable hand a
// remote cursor's call to RemoteInterchange; locally they first turn the given name into a path
// through InterchangeFilePath, which passes it on unchanged outside a server session. The export
// walks the cursor, turns field values into text in an output buffer and swaps a finished
// temporary file in as its last file step. The import slides a buffer over the file, lets
// TImportParser cut it into tokens, gathers one record per line and appends it at the line's end.
// TPercentSteps thins the progress of both, and TTextFile closes the handle when an error leaves
// either of them.
constexpr uint8_t ReadRight = 0;
constexpr uint8_t InsertRight = 1;
constexpr uint8_t CreateRight = 4;
// The export writes its buffer out before a piece would carry it past this size. A single piece
// longer than this still goes in whole, so the buffer may grow beyond it.
constexpr size_t OutputLimit = 65535;
// An imported line has to fit into this many bytes together with its line end, because the buffer
// is refilled between lines and not inside one.
constexpr int32_t InputSize = 65536;
// Longer items are cut to this length before conversion, which leaves zero bytes behind the text
// in the ValueRoom buffer.
constexpr size_t MaxImportText = 512;
// Room for any field's value and for the text a conversion writes over it.
constexpr size_t ValueRoom = 1024;

bool IsDateTime(uint8_t Type) { return Type == QORVEL_DATE || Type == QORVEL_TIME || Type == QORVEL_TIMESTAMP; }
bool IsDecimal(uint8_t Type) { return Type == QORVEL_FLOAT || Type == QORVEL_BCD; }

// A platform handle closed however the operation ends.
class TTextFile {
public:
  TTextFile() = default;
  ~TTextFile() { Close(); }
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  // Closing twice does no harm: with no file open the answer is true. The handle is forgotten even
  // when the close fails, so the destructor does not try the same handle again.
  bool Close() {
    if (Handle < 0) return true;
    const bool Closed = OSFileClose(Handle);
    Handle = -1;
    return Closed;
  }
  // A negative value means that no file is open.
  int32_t Handle = -1;
};

// The error code is fetched here and not passed in, so call this directly after the failed file
// operation, before another system call can replace the code. A code of zero or below is raised as
// QORVEL_OSUNKNOWN.
[[noreturn]] void RaiseFileError(const std::string& Database, const std::string& Name) {
  TDataEngine* E = DataEngine();
  const int32_t Code = E->OSError();
  E->RaiseError(uint16_t(Code > 0 ? Code : QORVEL_OSUNKNOWN), {.DatabaseName = Database, .TableName = Name});
}

// Whole percents reported when they reach the last report plus the step;
// 100 at the end unless that was the last report.
class TPercentSteps {
public:
  // The step is raised to at least 1; with a step of 0 each call of At would report.
  TPercentSteps(TDataCursor& Cursor, int32_t Step) : FCursor(Cursor), FStep(std::max(Step, 1)) {}
  // With a step of 5 and a total of 200, Done 9 gives 4 percent and stays silent, Done 10 gives 5
  // and is reported, and the next report waits for 10 percent. A total of zero or less is left
  // out, as it would divide by zero.
  void At(int64_t Done, int64_t Total) {
    if (Total <= 0) return;
    const int32_t Percent = int32_t(std::min<int64_t>(Done * 100 / Total, 100));
    if (Percent >= FLast + FStep) Report(Percent);
  }
  void Finish() {
    if (FLast != 100) Report(100);
  }

private:
  void Report(int32_t Percent) {
    FLast = Percent;
    FCursor.DoProgress(uint16_t(Percent));
  }
  TDataCursor& FCursor;
  int32_t FStep;
  // Starting from 0 means that At does not report 0 percent.
  int32_t FLast = 0;
};

// The folder part of a path, with its separator ("./" for none).
std::string FolderOf(const std::string& Path) {
  // The separator stays on the result, so a file name can be put straight behind it:
  // "data/out.csv" gives "data/".
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? std::string("./") : Path.substr(0, Slash + 1);
}

// Whether Inner is Outer or lies below it (both resolved).
bool Within(const std::filesystem::path& Inner, const std::filesystem::path& Outer) {
  // The paths are compared part by part and not as text, so "/db/main2" does not count as lying
  // within "/db/main".
  auto I = Inner.begin();
  auto O = Outer.begin();
  for (; O != Outer.end(); ++O, ++I) {
    if (O->empty()) continue;  // a trailing separator
    if (I == Inner.end() || *I != *O) return false;
  }
  return true;
}

}  // namespace

// On a server session the order is rights first, then the name as written, then the name as the
// file system resolves it. The result is the resolved folder plus the last part of the name, and
// that last part may still be a link; the import therefore opens it without following one.
std::string TDataCursor::InterchangeFilePath(const std::string& FileName, bool Writes) {
  TDataSession* Session = GetDataSession();
  if (Session == nullptr || !Session->GetIsServer()) return FileName;
  TDataEngine* Engine = DataEngine();
  const std::string Database = GetProperDataDirectoryName();
  // An export reads the table and writes a file into the database's
  // folder; an import adds records.
  const std::vector<uint8_t> Needed = Writes ? std::vector<uint8_t>{ReadRight, CreateRight}
                                             : std::vector<uint8_t>{InsertRight};
  uint32_t Rights = 0;
  Session->DoGetRights(Database, Rights);
  // A right has to pass the session's own check and also be set in the mask read above; one
  // missing right ends the operation before the name is looked at.
  for (uint8_t Right : Needed) {
    Session->DoCheckRights(FDataDirectory, Right);
    if (!IsRightSet(int32_t(Rights), Right))
      Engine->RaiseError(QORVEL_REMOTENOTAUTH, {.DatabaseName = Database});
  }
  // Refusals carry the name as the client gave it, not the resolved path. The code after a call
  // relies on RaiseError not returning.
  auto Refuse = [&](uint16_t Code) {
    Engine->RaiseError(Code, {.DatabaseName = Database, .TableName = FileName});
  };
  std::string Name = TrimBlanks(FileName);
  // From here on there is one kind of separator, so the checks below need not look for
  // backslashes.
  std::replace(Name.begin(), Name.end(), '\\', '/');
  const std::string Folder = FDataDirectory->GetDirectory();
  // The test for an empty name must come first, since front and back need at least one character.
  // Absolute names, names ending in a separator and databases without a folder on disk are
  // refused.
  if (Name.empty() || Name.front() == '/' || Name.back() == '/' || FDataDirectory->InMemory() || Folder.empty())
    Refuse(QORVEL_OSEACCES);
  // Walks the parts between separators. "a/../b" is refused at its second part, while "a..b"
  // passes because the whole part must be two dots. After the last part Start is one past the
  // size, which ends the loop.
  for (size_t Start = 0; Start <= Name.size();) {
    size_t End = Name.find('/', Start);
    if (End == std::string::npos) End = Name.size();
    if (Name.compare(Start, End - Start, "..") == 0 && End - Start == 2) Refuse(QORVEL_OSEACCES);
    Start = End + 1;
  }
  namespace fs = std::filesystem;
  std::error_code Error;
  // The base is resolved like the parent below, so that a database folder reached through a link
  // still compares equal part by part.
  const fs::path Base = fs::canonical(fs::path(Folder), Error);
  if (Error) Refuse(QORVEL_OSENOENT);
  const size_t Slash = Name.find_last_of('/');
  const std::string Leaf = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
  // The folder the name leads to, its links followed, must still be the
  // database's folder or one below it; the last part is never followed.
  fs::path Parent = Base;
  if (Slash != std::string::npos) {
    Parent = fs::canonical(Base / fs::path(Name.substr(0, Slash)), Error);
    if (Error) Refuse(QORVEL_OSENOENT);
  }
  // A last part of "." would name the folder itself; ".." was refused in the walk above.
  if (!Within(Parent, Base) || Leaf == "." || Leaf.empty()) Refuse(QORVEL_OSEACCES);
  // The root folder already ends in its separator and must not get a second one.
  std::string Path = Parent.string();
  if (Path.back() != '/') Path += '/';
  return Path + Leaf;
}

// -- Export ---------------------------------------------------------------------------------------------------

int32_t TDataCursor::ExportTable(const std::string& FileName, char Delimiter, uint16_t FieldCount,
                                 TFieldDefinition* const* FieldDefinitions, const std::string& DateFormat,
                                 const std::string& TimeFormat, char DecimalSeparator, bool HeaderFlag,
                                 bool ProgressFlag) {
  // A remote export returns 0 and not the number of records.
  if (GetIsRemote()) {
    RemoteInterchange(REQUEST_EXPORTTABLE, FileName, Delimiter, FieldCount, FieldDefinitions, DateFormat, TimeFormat,
                      DecimalSeparator, HeaderFlag, ProgressFlag);
    return 0;
  }
  // Locally progress goes to the cursor's own callback whatever the flag.
  (void)ProgressFlag;
  TDataEngine* Engine = DataEngine();
  const std::string Database = GetProperDataDirectoryName();
  if (FieldCount == 0 || FieldDefinitions == nullptr)
    Engine->RaiseError(QORVEL_EXPORTERROR, {.DatabaseName = Database,
                                            .TableName = GetProperTableName(),
                                            .Message = "No fields specified for export data"});
  if (FieldCount > MaxCursorFields)
    Engine->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = Database, .TableName = GetProperTableName(),
                                           .FieldName = std::to_string(FieldCount)});
  std::vector<TFieldDefinition*> Fields;
  // The caller's entries serve for their field number alone; the definitions used are the cursor's
  // own, so sizes and types match its records. A null entry is reported by its place, counted from
  // 1.
  for (uint16_t I = 0; I < FieldCount; ++I) {
    if (FieldDefinitions[I] == nullptr)
      Engine->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = Database, .TableName = GetProperTableName(),
                                             .FieldName = std::to_string(I + 1)});
    Fields.push_back(GetFieldDefinition(FieldDefinitions[I]->FieldNum));
  }

  const std::string Path = InterchangeFilePath(FileName, true);
  // The temporary file is made in the target's own folder, so that taking the final name is a
  // rename within one folder and not a copy between file systems.
  const std::string TempName = OSTempFileName(FolderOf(Path), ".tmp");
  if (TempName.empty()) RaiseFileError(Database, FileName);
  TTextFile File;
  File.Handle = OSFileCreate(TempName, true);
  if (File.Handle < 0) RaiseFileError(Database, FileName);

  int32_t Exported = 0;
  try {
    std::string Output;
    Output.reserve(OutputLimit);
    int64_t Written = 0;
    // Writes at an explicit position and counts a short write as a failure. Written moves on after
    // the write succeeded.
    auto WriteOut = [&] {
      if (Output.empty()) return;
      if (OSFileWriteAt(File.Handle, Output.data(), int32_t(Output.size()), Written) != int32_t(Output.size()))
        RaiseFileError(Database, FileName);
      Written += int64_t(Output.size());
      Output.clear();
    };
    // With 65530 bytes waiting, a piece of 10 first sends those out and then starts the buffer
    // anew.
    auto Append = [&](std::string_view Piece) {
      if (Output.size() + Piece.size() > OutputLimit) WriteOut();
      Output.append(Piece);
    };
    // The last value of a line is followed by CR LF, the pair the import requires as its line end.
    auto EndValue = [&](size_t Index) { Append(Index + 1 < Fields.size() ? std::string_view(&Delimiter, 1) : "\r\n"); };

    // The walk covers the cursor from its beginning wherever it stood, and the earlier position is
    // not restored.
    SetToBegin();
    if (HeaderFlag)
      for (size_t I = 0; I < Fields.size(); ++I) {
        Append(Fields[I]->FieldName.Str());
        EndValue(I);
      }
    // The count serves the progress alone; the loop ends when GetNextRecord returns something
    // other than 0.
    const int32_t Count = GetRecordCount();
    TPercentSteps Progress(*this, GetProgressPercent());
    std::vector<uint8_t> Record(FRecordSize);
    std::vector<char> Value(ValueRoom);
    std::string Text;
    while (GetNextRecord(Record.data()) == 0) {
      for (size_t I = 0; I < Fields.size(); ++I) {
        const TFieldDefinition& D = *Fields[I];
        // GetField fills the value's DataSize bytes; every conversion below
        // ends the text it writes over them.
        bool IsBlank = true;
        GetField(D.FieldNum, Record.data(), Value.data(), IsBlank, int32_t(Value.size()));
        Text.clear();
        // Blank values and BLOBs leave an empty text, but their delimiter is still written, so the
        // later columns keep their places.
        if (!IsBlank && D.DataType != QORVEL_BLOB) {
          bool Converted = true;
          try {
            if (D.DataType == QORVEL_STRING) {
              const char* S = Value.data();
              Text += '"';
              // Quotes inside the value are doubled: say "hi" is written as "say ""hi""". The
              // length is bounded by DataSize in case no zero byte ends the text. A string that is
              // empty but not blank becomes two quotes, which keeps it apart from a blank one.
              for (size_t K = 0, N = strnlen(S, D.DataSize); K < N; ++K) {
                if (S[K] == '"') Text += '"';
                Text += S[K];
              }
              Text += '"';
            } else {
              // These conversions replace the value by its text in the same buffer, which is then
              // read up to its zero byte.
              if (IsDateTime(D.DataType))
                Converted = ConvertDateTimeToFormat(Value.data(), D.DataType, DateFormat, TimeFormat);
              else if (IsDecimal(D.DataType))
                Converted = ConvertNumberToFormat(Value.data(), D.DataType, DecimalSeparator);
              else
                Converted = ConvertExpression(D.DataType, D.DataSize, D.DataDecimals, QORVEL_STRING, 513, 0,
                                              Value.data());
              Text.assign(Value.data(), strnlen(Value.data(), Value.size()));
            }
          } catch (const Exception&) {
            // An engine exception is treated like a refused conversion, so that both end in one
            // error naming the field.
            Converted = false;
          }
          if (!Converted)
            Engine->RaiseError(QORVEL_EXPORTERROR, {.DatabaseName = Database,
                                                    .TableName = GetProperTableName(),
                                                    .FieldName = D.FieldName.Str(),
                                                    .Message = "Error exporting data value"});
        }
        Append(Text);
        EndValue(I);
      }
      ++Exported;
      if (Count > 0) Progress.At(Exported, Count);
    }
    WriteOut();
    // The new file holds all its bytes on disk before it takes the name.
    if (!OSFileFlush(File.Handle)) RaiseFileError(Database, FileName);
    // Closing comes before the rename, and its failure counts too, so a file that could not be
    // finished does not replace the target.
    if (!File.Close()) RaiseFileError(Database, FileName);
    if (!OSFileReplace(TempName, Path)) RaiseFileError(Database, FileName);
    Progress.Finish();
  } catch (...) {
    // The handle is closed before the file is deleted. It may be closed already, which Close
    // allows for.
    File.Close();
    OSFileDelete(TempName);
    throw;
  }
  return Exported;
}

// -- Import ---------------------------------------------------------------------------------------------------

int32_t TDataCursor::ImportTable(const std::string& FileName, char Delimiter, uint16_t& FieldCount,
                                 TFieldDefinition** FieldDefinitions, const std::string& DateFormat,
                                 const std::string& TimeFormat, char DecimalSeparator, bool HeaderFlag,
                                 bool ProgressFlag) {
  if (GetIsRemote()) {
    // With a header the count goes as 0, because the file's first line names the fields. As with
    // the export, the remote form returns 0.
    RemoteInterchange(REQUEST_IMPORTTABLE, FileName, Delimiter, HeaderFlag ? 0 : FieldCount, FieldDefinitions,
                      DateFormat, TimeFormat, DecimalSeparator, HeaderFlag, ProgressFlag);
    return 0;
  }
  (void)ProgressFlag;
  const std::string Database = GetProperDataDirectoryName();
  // The cursor's own definition of each column; null skips the column.
  std::vector<TFieldDefinition*> Fields;
  // The header's definitions, handed to the caller's list and freed at the end.
  std::vector<std::unique_ptr<TFieldDefinition>> HeaderFields;
  // With a header the count is a result: it starts at 0 and grows with the names read from the
  // first line.
  if (HeaderFlag) FieldCount = 0;
  // The caller's entries are set to null before the definitions they point to are freed. This runs
  // on success and on failure, so the header's definitions cannot be used after the import
  // returns.
  auto ReleaseHeaderFields = [&] {
    if (FieldDefinitions != nullptr)
      for (size_t I = 0; I < HeaderFields.size(); ++I) FieldDefinitions[I] = nullptr;
    HeaderFields.clear();
  };

  int32_t Imported = 0;
  try {
    if (!HeaderFlag && FieldDefinitions != nullptr)
      for (uint16_t I = 0; I < std::min<uint16_t>(FieldCount, MaxCursorFields); ++I)
        Fields.push_back(FieldDefinitions[I] != nullptr ? GetFieldDefinition(FieldDefinitions[I]->FieldNum)
                                                        : nullptr);
    const std::string Path = InterchangeFilePath(FileName, false);
    const bool InServer = GetDataSession() != nullptr && GetDataSession()->GetIsServer();
    TTextFile File;
    // InterchangeFilePath has resolved the folder but not the last part of the name, so a server
    // session opens that part without following a link.
    File.Handle = InServer ? OSFileOpenNoFollow(Path, true, true) : OSFileOpen(Path, true, true);
    if (File.Handle < 0) RaiseFileError(Database, FileName);
    const int64_t FileSize = OSFileSizeOf(File.Handle);
    if (FileSize < 0) RaiseFileError(Database, FileName);

    TImportParser Parser(this);
    Parser.SetFieldDelimiter(Delimiter);
    Parser.SetErrorCode(QORVEL_IMPORTERROR);
    Parser.SetErrorDBName(Database);
    Parser.SetErrorTableName(GetProperTableName());
    Parser.SetErrorContext("import data");
    // The extra byte keeps a zero behind the text even when the buffer is full.
    std::vector<char> Text(size_t(InputSize) + 1, '\0');
    std::vector<uint8_t> Record(FRecordSize);
    std::vector<char> Value(ValueRoom);
    TPercentSteps Progress(*this, GetProgressPercent());
    // Prepares the record for the first line; later lines get theirs at the end of the line
    // before.
    InitRecord(Record.data());

    int64_t FileOffset = 0;
    size_t Filled = 0;
    bool EndOfFile = false;
    // Keeps the Keep bytes from Rest on at the front and fills the buffer up.
    auto ReadPiece = [&](const char* Rest, size_t Keep) {
      // The kept rest and its new place may overlap, hence memmove. With 536 bytes left of a full
      // buffer, they move to the front and up to 65000 more are read behind them.
      std::memmove(Text.data(), Rest, Keep);
      const int32_t Wanted = InputSize - int32_t(Keep);
      const int32_t Got = Wanted > 0 ? OSFileReadAt(File.Handle, Text.data() + Keep, Wanted, FileOffset) : 0;
      if (Got < 0) RaiseFileError(Database, FileName);
      FileOffset += Got;
      // A read that comes back short is taken as the end of the file. A rest that fills the whole
      // buffer asks for nothing and so does not set the flag.
      if (Got < Wanted) EndOfFile = true;
      Filled = Keep + size_t(Got);
      // Clears what the previous piece left behind, so that the parser meets a zero byte right
      // after the new data.
      std::fill(Text.begin() + std::ptrdiff_t(Filled), Text.end(), '\0');
      if (FileSize > 0) Progress.At(FileOffset, FileSize);
    };
    ReadPiece(Text.data(), 0);
    Parser.SetExpression(Text.data());
    if (!HeaderFlag && Fields.empty()) Parser.InvalidError("No fields specified");

    int32_t Line = 0;
    size_t Column = 0;
    bool LineHasContent = false;
    auto AppendLine = [&] {
      AppendRecord(Record.data(), false, true, false, false, false);
      ++Imported;
    };
    // Handles one token per turn: a line end, the end of the text, a delimiter or a value. Values
    // collect in Record until the line ends.
    for (;;) {
      const bool HeaderLine = HeaderFlag && Line == 0;
      const char Token = Parser.NextToken();
      if (Token == '\r') {
        if (Parser.NextToken() != '\n') Parser.ExpectedTokenError('\n');
        Parser.IncLine();
        // A header line must name at least one field, or the lines below it would have nowhere to
        // go.
        if (HeaderLine && (!LineHasContent || Fields.empty())) Parser.InvalidError("No fields specified");
        // A line without tokens adds no record. A line of delimiters alone has content and adds a
        // record as InitRecord left it.
        if (LineHasContent && !HeaderLine) AppendLine();
        ++Line;
        Column = 0;
        LineHasContent = false;
        InitRecord(Record.data());
        // The token is still the line feed, so the next line begins one byte on.
        const char* Rest = Parser.TokenPtr() + 1;
        const size_t Left = size_t(Text.data() + Filled - Rest);
        // More is read when the buffer holds no further complete line. The unfinished line moves
        // to the front with its beginning intact.
        if (!EndOfFile && std::string_view(Rest, Left).find("\r\n") == std::string_view::npos) {
          ReadPiece(Rest, Left);
          Parser.ContinueExpression(Text.data());
        }
        continue;
      }
      if (Token == '\0') {
        // Before the end of the data: a line longer than the buffer, or a
        // zero byte inside the data.
        if (!EndOfFile || Parser.TokenPtr() < Text.data() + Filled) Parser.InvalidExpressionError();
        if (HeaderLine && Fields.empty()) Parser.InvalidError("No fields specified");
        // The last line may end without CR LF and is still appended.
        if (LineHasContent && !HeaderLine) AppendLine();
        break;
      }
      LineHasContent = true;
      if (Token == Delimiter) {
        // A column that gets no value keeps what InitRecord gave it.
        ++Column;
        continue;
      }
      std::string Item = Parser.TokenAsString();
      if (HeaderLine) {
        if (HeaderFields.size() >= MaxCursorFields) Parser.InvalidError("Invalid number of fields");
        TFieldDefinition* D = GetFieldDefinitionByName(Item);
        // The caller receives a copy, while Fields keeps the cursor's own definition for the
        // conversion.
        HeaderFields.push_back(std::make_unique<TFieldDefinition>(*D));
        if (FieldDefinitions != nullptr) FieldDefinitions[HeaderFields.size() - 1] = HeaderFields.back().get();
        FieldCount = uint16_t(HeaderFields.size());
        Fields.push_back(D);
        continue;
      }
      // It is a value beyond the last field that raises the error; further delimiters alone do
      // not.
      if (Column >= Fields.size()) Parser.InvalidError("Invalid number of fields");
      TFieldDefinition* D = Fields[Column];
      if (D == nullptr) continue;
      if (D->DataType == QORVEL_BLOB) {
        PutField(D->FieldNum, Record.data(), nullptr, false, false);
        continue;
      }
      if (Item.size() > MaxImportText) Item.resize(MaxImportText);
      // Without this a short item would be followed by the remains of a longer one before it.
      std::fill(Value.begin(), Value.end(), '\0');
      std::memcpy(Value.data(), Item.data(), Item.size());
      bool Converted = true;
      try {
        if (IsDecimal(D->DataType))
          Converted = ConvertFormatToNumber(Value.data(), D->DataType, D->DataDecimals, DecimalSeparator);
        else if (IsDateTime(D->DataType))
          Converted = ConvertFormatToDateTime(Value.data(), D->DataType, DateFormat, TimeFormat);
        else if (D->DataType != QORVEL_STRING)
          Converted = ConvertExpression(QORVEL_STRING, uint16_t(Item.size() + 1), 0, D->DataType, D->DataSize,
                                        D->DataDecimals, Value.data());
      } catch (const Exception&) {
        Converted = false;
      }
      if (!Converted) Parser.InvalidError("Invalid expression " + Item + " found ");
      PutField(D->FieldNum, Record.data(), Value.data(), false, false, int32_t(Value.size()));
    }
    Progress.Finish();
  } catch (...) {
    // The cleanup must not hide the original error, so a failing refresh is swallowed and the
    // first exception goes on. Records appended before the error are not removed here.
    ReleaseHeaderFields();
    try {
      ForceRefresh();
    } catch (...) {
    }
    throw;
  }
  ReleaseHeaderFields();
  // The records went in behind the cursor's current view, so it is refreshed once at the end and
  // not after each line.
  ForceRefresh();
  return Imported;
}

}  // namespace qorvel
