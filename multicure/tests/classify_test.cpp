// The classification over bytes already read: every layout's category from the file's first 169
// and last 1808 bytes, the DAVO stamp from the time and date given, and a missing sample named.
// The cure of one file as the answers Y to restore and N to erase give it.
#include "multicure/classify.h"

#include <gtest/gtest.h>

#include "multicure/trovalen.h"
#include "platform/drive.h"
#include "tests/support/forwarding_drive.h"
#include "tests/support/infect.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint16_t kDavoTime = 0xFFFF, kDavoDate = 0x0000;

// The file as a reader of its first and last bytes gives it.
ProgramBytes Read(const Bytes& file, uint16_t time = 0x6000, uint16_t date = 0x5821) {
  auto size = static_cast<uint32_t>(file.size());
  uint32_t tail = std::min(size, kClassifyTail);
  return {.size = size,
          .time = time,
          .date = date,
          .head = std::span(file).first(std::min(size, kClassifyHead)),
          .tail = std::span(file).last(tail),
          .tail_from = size - tail};
}

int Number(const Classification& c) { return c.category == nullptr ? 0 : c.category->number; }

TEST(Classify, EveryLayoutFromItsFirstAndLastBytes) {
  const Bytes com = MakeCom(3000, 2), exe = MakeExe(5000, 6);
  struct Case {
    const char* name;
    Bytes bytes;
    bool com, davo;
    int category;
  } cases[] = {
      {"clean com", com, true, false, 0},
      {"clean exe", exe, false, false, 0},
      {"falling letters", InfectFallingLetters(com), true, false, 1},
      {"reboot", InfectReboot(com), true, false, 2},
      {"reboot short jump", InfectReboot(MakeCom(200, 3), true), true, false, 2},
      {"spoilt by reboot", SpoilReboot(com), true, false, 3},
      {"DAVO left the body", DavoLeftReboot(com), true, true, 4},
      {"DAVO left the body, no stamp", DavoLeftReboot(com), true, false, 0},
      {"spoilt by DAVO", DavoSpoiled(com), true, true, 5},
      {"spoilt by DAVO, no stamp", DavoSpoiled(com), true, false, 0},
      {"slowdown com", InfectSlowdownCom(com), true, false, 6},
      {"slowdown exe", InfectSlowdownExe(exe), false, false, 6},
      {"vacsina com", InfectVacsinaCom(com), true, false, 7},
      {"vacsina exe", InfectVacsinaExe(exe, false), false, false, 7},
      {"vacsina exe by trailer", InfectVacsinaExe(exe, true), false, false, 7},
      {"reboot in an exe", InfectReboot(MakeExe(3000, 27)), false, false, 0},
  };
  for (const Case& c : cases) {
    ProgramBytes bytes = c.davo ? Read(c.bytes, kDavoTime, kDavoDate) : Read(c.bytes);
    Classification got = c.com ? ClassifyCom(bytes) : ClassifyExe(bytes);
    EXPECT_TRUE(got.complete) << c.name;
    EXPECT_EQ(Number(got), c.category) << c.name;
  }
  Classification tail_kept = ClassifyExe(Read(InfectVacsinaExe(exe, true)));
  EXPECT_EQ(tail_kept.markers.kind, SignatureKind::kVacsina);
  EXPECT_TRUE(tail_kept.markers.vacsina_by_trailer);
}

TEST(Classify, AMissingSampleIsNamedAndDecidesNothing) {
  const Bytes slow = InfectSlowdownCom(MakeCom(3000, 2));
  ProgramBytes no_head = Read(slow);
  no_head.head = {};
  Classification c = ClassifyCom(no_head);
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(c.category, nullptr);
  EXPECT_EQ(c.missing_at, 149u);  // the slowdown mark, before the lead at 0
  EXPECT_EQ(c.missing_length, 20u);

  ProgramBytes nothing = Read(InfectVacsinaExe(MakeExe(5000, 6), false));
  nothing.head = nothing.tail = {};
  c = ClassifyExe(nothing);
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(c.missing_at, nothing.size - 1659);
  // A .EXE of 1808 bytes or fewer needs no sample at all; neither does a .COM of 133 or fewer.
  nothing.size = 1808;
  EXPECT_TRUE(ClassifyExe(nothing).complete);
  nothing.size = 133;
  EXPECT_TRUE(ClassifyCom(nothing).complete);
}

// A folder drive whose listing says each file is `extra` bytes longer than it is: the reads
// of its last bytes come back short.
class LongerListing : public ForwardingDrive {
 public:
  LongerListing(std::unique_ptr<Drive> d, uint32_t extra)
      : ForwardingDrive(std::move(d)), extra_(extra) {}
  DosResult<std::shared_ptr<const std::vector<DirEntry>>> List(const DosPath& dir) override {
    auto list = inner_->List(dir);
    if (!list) return list;
    auto longer = std::make_shared<std::vector<DirEntry>>(**list);
    for (DirEntry& e : *longer)
      if (!(e.attributes & kAttrDirectory)) e.size += extra_;
    return std::shared_ptr<const std::vector<DirEntry>>(longer);
  }

 private:
  uint32_t extra_;
};

// A sample that a read through DOS did not give in full stops TROVALEN with run-time error
// 100 at the classification's read, and the file is left as it was.
TEST(Classify, ASampleNotReadInFullIsRunTimeError100) {
  for (auto [name, bytes] : {std::pair{"BOOT.COM", InfectReboot(MakeCom(3000, 50))},
                             std::pair{"VAC.EXE", InfectVacsinaExe(MakeExe(5000, 51), false)}}) {
    TempDir dir;
    WriteFile(dir / name, bytes);
    TestMachine t(dir.path().string(), "yyyy");
    MountDrive(
        t.m, 'C',
        std::make_unique<LongerListing>(MakeDirectoryDrive(dir.path().string(), false), 1000));
    std::vector<std::string> args = {"/S-"};
    EXPECT_EQ(RunToTheEnd(t.m, {.entry = TrovalenMain}, args), 100) << name;
    EXPECT_NE(t.output.find("Runtime error 100 at 0000:1142."), std::string::npos) << t.output;
    EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  }
}

TEST(CureProgramFile, RestoresAsAYesDoesAndNeverErases) {
  const Bytes com = MakeCom(3000, 2), exe = MakeExe(5000, 6);
  Bytes refused = InfectVacsinaCom(com);
  SetLe16(refused, refused.size() - 8, 2);  // a length below the 3 bytes written
  struct Case {
    const char* name;
    Bytes bytes, after;
    FileCure outcome;
  } cases[] = {
      {"FALL.COM", InfectFallingLetters(com), com, FileCure::kCured},
      {"VAC.EXE", InfectVacsinaExe(exe, false), exe, FileCure::kCured},
      {"BIOS.COM", SpoilReboot(com), SpoilReboot(com), FileCure::kEraseOnly},
      {"CLEAN.COM", com, com, FileCure::kNothingFound},
      {"REFUSED.COM", refused, refused, FileCure::kRefused},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / c.name, c.bytes);
    TestMachine t(dir.path().string());
    EXPECT_EQ(CureProgramFile(t.m, std::string("C:\\") + c.name), c.outcome) << c.name;
    EXPECT_EQ(ReadFile(dir / c.name), c.after) << c.name;
    EXPECT_EQ(t.output, "") << c.name;
  }
  TempDir dir;
  TestMachine t(dir.path().string());
  EXPECT_EQ(CureProgramFile(t.m, "C:\\NONE.COM"), FileCure::kNotThere);
  // A run-time error ends the cure as a failure, its report on the console.
  const Bytes infected = InfectReboot(com);
  WriteFile(dir / "A.COM", infected);
  MountDrive(t.m, 'C', MakeDirectoryDrive(dir.path().string(), true));
  EXPECT_EQ(CureProgramFile(t.m, "C:\\A.COM"), FileCure::kFailed);
  EXPECT_NE(t.output.find("Runtime error 150"), std::string::npos) << t.output;
  EXPECT_EQ(ReadFile(dir / "A.COM"), infected);
}

}  // namespace
