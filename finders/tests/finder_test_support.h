// Running a finder in-process on a temporary drive C.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "finders/finder.h"
#include "platform/program.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

struct FinderRunResult {
  int code;
  std::string output;
};

class FinderHarness {
 public:
  // `own_size_delta`: how many bytes the program file has beyond the size it expects.
  FinderRunResult Run(ProgramEntry entry, std::vector<std::string> args,
                      const std::string& keys = "", long own_size_delta = 0) {
    WriteFile(self / "PROGRAM.EXE", Bytes(1000 + own_size_delta, 0x90));
    TestMachine t(drive.path().string(), keys);
    t.m.program.host_path = self / "PROGRAM.EXE";
    t.m.program.own_size_text = "1000";
    t.m.printer_path = printer_path;
    if (setup) setup(t.m);
    int code = RunProgram(t.m, {.entry = entry}, args);
    return {code, t.output};
  }
  std::string Path(const std::string& rel) const { return drive / rel; }
  void Put(const std::string& rel, const Bytes& bytes) const { WriteFile(drive / rel, bytes); }

  TempDir drive;
  TempDir self;
  std::string printer_path;
  void (*setup)(Machine&) = nullptr;
};
