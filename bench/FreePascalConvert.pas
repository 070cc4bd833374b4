{ FreePascalConvert.pas - Free Pascal's own form converters, ObjectTextToBinary and
  ObjectBinaryToText, timed on a text form in memory, for Form_bench to set ours against.
  Usage: FreePascalConvert FORM.txt ROUNDS
  Prints the fastest round of each direction in milliseconds: "TEXT-TO-BINARY BINARY-TO-TEXT";
  the binary form converted back is Free Pascal's own, made in the round before. }
program FreePascalConvert;
{$mode objfpc}{$H+}
uses Classes, SysUtils, Unix, Linux;

function NowMs: Double;
var
  clock: TTimeSpec;
begin
  clock_gettime(CLOCK_MONOTONIC, @clock);
  Result := clock.tv_sec * 1000.0 + clock.tv_nsec / 1.0e6;
end;

var
  source, binary, text: TMemoryStream;
  round, rounds: Integer;
  started, toBinary, toText: Double;
begin
  if ParamCount <> 2 then begin
    WriteLn(StdErr, 'usage: FreePascalConvert FORM.txt ROUNDS');
    Halt(2);
  end;
  rounds := StrToInt(ParamStr(2));
  source := TMemoryStream.Create;
  source.LoadFromFile(ParamStr(1));
  toBinary := 1.0e30;
  toText := 1.0e30;
  for round := 1 to rounds do begin
    binary := TMemoryStream.Create;
    text := TMemoryStream.Create;
    source.Position := 0;
    started := NowMs;
    ObjectTextToBinary(source, binary);
    if NowMs - started < toBinary then toBinary := NowMs - started;
    binary.Position := 0;
    started := NowMs;
    ObjectBinaryToText(binary, text);
    if NowMs - started < toText then toText := NowMs - started;
    binary.Free;
    text.Free;
  end;
  source.Free;
  WriteLn(toBinary:0:3, ' ', toText:0:3);
end.
