// The plan of a collection scan: its file (written, read back, refused when damaged), its
// digest, the slices balanced by bytes, and the task index that each job engine hands over.
#include "collection/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "collection/report.h"
#include "collection/scan.h"
#include "tests/support/test_support.h"

namespace {

// The five units are out of (input, path) order and include a name that is not UTF-8, empty paths,
// a quote and a line break; their sizes add up to 368640 + 7000 + 12 + 4096 + 0 = 379748, the byte
// total the closing line must carry.
Plan SamplePlan() {
  return {
      .inputs = {"/srv/coll", "../disks", "/srv/na\xefve"},
      .units = {{.input = 1, .path = "B.IMG", .size = 368640, .kind = "image"},
                {.input = 0, .path = "games/PLAY.COM", .size = 7000, .kind = "program"},
                {.input = 2, .path = "", .size = 12, .kind = "file"},
                {.input = 0, .path = "a \"quoted\"\nname\xff.zip", .size = 4096, .kind = "archive"},
                {.input = 0, .path = "", .size = 0, .kind = "folder"}}};
}

TEST(CollectionPlan, FileRoundTripsAndItsDigestIsTheLinesBeforeTheLast) {
  TempDir dir;
  Plan plan = SamplePlan();
  // WritePlanFile reports success as an empty error string, so any text here is the failure.
  ASSERT_EQ(WritePlanFile(dir / "plan.jsonl", plan), "");
  // Once the write succeeds, no plan.jsonl.tmp file may be left beside the plan.
  EXPECT_FALSE(std::filesystem::exists(dir / "plan.jsonl.tmp"));
  const std::string text = ReadText(dir / "plan.jsonl");
  // Units in (input, path) order; names that are not UTF-8 keep every byte as hex.
  EXPECT_EQ(text.substr(0, text.rfind("{\"bytes\"")),
            "{\"format\":\"collection-scan plan 1\",\"inputs\":[\"/srv/coll\",\"../disks\","
            "{\"hex\":\"2f7372762f6e61ef7665\"}]}\n"
            "{\"input\":0,\"kind\":\"folder\",\"path\":\"\",\"size\":0}\n"
            "{\"input\":0,\"kind\":\"archive\",\"path\":{\"hex\":"
            "\"61202271756f746564220a6e616d65ff2e7a6970\"},\"size\":4096}\n"
            "{\"input\":0,\"kind\":\"program\",\"path\":\"games/PLAY.COM\",\"size\":7000}\n"
            "{\"input\":1,\"kind\":\"image\",\"path\":\"B.IMG\",\"size\":368640}\n"
            "{\"input\":2,\"kind\":\"file\",\"path\":\"\",\"size\":12}\n");
  // The last line holds the sum of all unit sizes, the digest and the unit count, so a reader can
  // check the lines above it against these.
  EXPECT_EQ(text.substr(text.rfind("{\"bytes\"")),
            "{\"bytes\":379748,\"digest\":\"" + plan.digest + "\",\"units\":5}\n");
  std::string head;
  // `head -n -1` drops the closing line and sha256sum hashes the rest; the first 64 characters of
  // its output are the hex digest the plan must carry.
  ASSERT_EQ(RunShell("head -n -1 '" + dir / "plan.jsonl" + "' | sha256sum", "", head), 0);
  EXPECT_EQ(plan.digest, head.substr(0, 64));

  // Reading back must restore every field of every unit in the written (sorted) order, and the
  // same digest.
  auto back = ReadPlanFile(dir / "plan.jsonl");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->inputs, plan.inputs);
  EXPECT_EQ(back->digest, plan.digest);
  ASSERT_EQ(back->units.size(), plan.units.size());
  for (size_t i = 0; i < plan.units.size(); ++i) {
    EXPECT_EQ(back->units[i].input, plan.units[i].input);
    EXPECT_EQ(back->units[i].path, plan.units[i].path);
    EXPECT_EQ(back->units[i].size, plan.units[i].size);
    EXPECT_EQ(back->units[i].kind, plan.units[i].kind);
  }
  // The same units in another order make the same plan, byte for byte.
  Plan shuffled = SamplePlan();
  // Reversing the units must not change the text, because writing sorts units by (input, path)
  // first.
  std::reverse(shuffled.units.begin(), shuffled.units.end());
  EXPECT_EQ(PlanText(shuffled), text);
}

TEST(CollectionPlan, DamagedOrForeignPlansAreRefusedWithTheLine) {
  Plan plan = SamplePlan();
  // PlanText is the text the file holds, so damaged copies of it can be parsed without touching
  // disk.
  const std::string text = PlanText(plan);
  // Only the first match of `from` is replaced, which is why each search string below is chosen to
  // occur once.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const size_t last = text.rfind("{\"bytes\"");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"", "empty: not a plan"},
      {text.substr(0, last), "line 6: no closing line (incomplete plan)"},
      {text.substr(0, text.size() - 1), "line 7: not ended by a line break"},
      {text + text.substr(last), "line 8: more lines after the closing line"},
      {replaced("collection-scan plan 1", "collection-scan plan 2"), "line 1: not a plan"},
      {replaced("\"size\":7000", "\"size\":7001"), "line 7: the units' bytes differ"},
      {replaced("PLAY.COM", "PLAY.EXE"), "line 7: the digest differs from the plan's lines"},
      {replaced("\"units\":5", "\"units\":4"), "line 7: the plan lists 5 units"},
      {replaced("games/PLAY.COM", "../PLAY.COM"), "line 4: a unit path that does not stay below"},
      {replaced("games/PLAY.COM", "/PLAY.COM"), "line 4: a unit path that does not stay below"},
      {replaced("games/PLAY.COM", "games//PLAY.COM"), "line 4: a unit path that does not stay"},
      {replaced("{\"input\":2,", "{\"input\":3,"), "line 6: no input of that index"},
      {replaced("{\"input\":1,", "{\"input\":0,"), "line 5: units out of order or listed twice"},
      {replaced("\"kind\":\"image\"", "\"kind\":7"), "line 5: no kind"},
      {replaced("{\"hex\":\"2f7", "{\"hex\":\"xf7"), "line 1: an input that is not a path"},
      {"{\"bytes\":0}\n", "line 1: not a plan"},
      {"{\"format\":7}\n", "line 1: not a plan"},
      {"[1]\n", "line 1: not a JSON object"},
  };
  for (const Case& c : cases) {
    auto parsed = ParsePlan(c.text);
    ASSERT_FALSE(parsed) << c.error;
    EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error) << parsed.error();
  }
  TempDir dir;
  // A file that does not exist gives an error naming the path, not a parse error.
  auto missing = ReadPlanFile(dir / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), dir / "none.jsonl" + ": cannot be read");
}

// Each unit gets input 0 and a distinct path F0, F1, … taken from its position, so units differ
// even when sizes are equal.
std::vector<PlanUnit> Units(std::initializer_list<uint64_t> sizes) {
  std::vector<PlanUnit> units;
  for (uint64_t size : sizes)
    units.push_back({.input = 0, .path = "F" + std::to_string(units.size()), .size = size});
  return units;
}

TEST(CollectionPlan, SlicesTakeTheLargestUnitsFirstIntoTheLightestSlice) {
  struct Case {
    std::vector<PlanUnit> units;
    uint32_t count;
    std::vector<uint32_t> slices;
  } cases[] = {
      // 10, 9, 8 open the slices; 7 joins 8; 6 joins 9; 5 joins 10 (all at 15); 4 to the lowest
      // index of three equal slices; 3 and 2 to the lightest; 1 to the slice at 17.
      {Units({10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), 3, {0, 1, 2, 2, 1, 0, 0, 1, 2, 2}},
      // Units without bytes still spread by count.
      {Units({0, 0, 0, 0, 0, 0}), 4, {0, 1, 2, 3, 0, 1}},
      // One large unit: never split; every other unit to the other slice.
      {Units({100, 1, 1, 1}), 2, {0, 1, 1, 1}},
      // More slices than units: the rest stay empty.
      {Units({5, 7}), 4, {1, 0}},
      {Units({5, 7, 9}), 1, {0, 0, 0}},
  };
  // SliceByBytes returns one slice index per unit, in the order the units were given. With {5, 7}
  // and 4 slices, 7 goes first to slice 0 and then 5 to the lowest empty slice, 1, giving {1, 0}.
  for (const Case& c : cases) EXPECT_EQ(SliceByBytes(c.units, c.count), c.slices);
}

TEST(CollectionPlan, ArchivesByNameAreHandedOutFirstTheRestInTheirOrder) {
  struct Case {
    std::vector<std::string> names;
    std::vector<size_t> order;
  } cases[] = {
      {{"a.img", "set.ZIP", "b.img", "c.tar.gz", "p.com"}, {1, 3, 0, 2, 4}},
      {{"d/x.7z", "zip", "e.lzh", "f.rar"}, {0, 2, 3, 1}},  // "zip" alone is no ending
      {{"a.img", "b.com"}, {0, 1}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Unit> units;
    // Only the path is set; LongestFirst is checked purely on the name's ending, which matches
    // regardless of case (set.ZIP) and can span two dots (c.tar.gz).
    for (const std::string& name : c.names) units.push_back({.path = "/coll/" + name});
    // The result is a list of indices into `units`: archives by name keep their relative order
    // ahead of the rest, e.g. 0, 2, 3 for x.7z, e.lzh, f.rar before 1 for "zip".
    EXPECT_EQ(LongestFirst(units), c.order);
  }
}

TEST(CollectionPlan, SlicesDependOnlyOnTheUnitsAndCoverEachOnce) {
  // A fixed seed makes the 500 units the same on every run.
  std::mt19937 random(26);
  std::vector<PlanUnit> units;
  // Units spread over three inputs and seven folders; about a quarter are exactly 4096 bytes, so
  // many sizes tie, and the rest are below 1000000.
  for (uint32_t i = 0; i < 500; ++i)
    units.push_back({.input = i % 3,
                     .path = "dir" + std::to_string(i % 7) + "/F" + std::to_string(i),
                     .size = random() % 4 == 0 ? 4096 : random() % 1000000});
  for (uint32_t count : {1u, 2u, 7u, 64u}) {
    std::map<std::pair<uint32_t, std::string>, uint32_t> slice_of;
    std::vector<uint64_t> bytes(count);
    // UnitsOfSlice gives the indices belonging to slice s; a failed emplace would mean one unit
    // sits in two slices.
    for (uint32_t s = 0; s < count; ++s)
      for (size_t i : UnitsOfSlice(units, s, count)) {
        EXPECT_TRUE(slice_of.emplace(std::pair(units[i].input, units[i].path), s).second);
        bytes[s] += units[i].size;
      }
    // Together with the emplace check, equal sizes mean every unit lands in exactly one slice.
    EXPECT_EQ(slice_of.size(), units.size());
    // Greedy into the lightest slice: no two slices differ by more than the largest unit.
    auto [lightest, heaviest] = std::minmax_element(bytes.begin(), bytes.end());
    // 999999 is the largest size the generator can produce, so it bounds the largest unit.
    EXPECT_LE(*heaviest - *lightest, 999999u) << count << " slices";
    // Another order of the same units (equal sizes included) gives every unit the same slice.
    std::vector<PlanUnit> shuffled = units;
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    std::vector<uint32_t> again = SliceByBytes(shuffled, count);
    // Since the units are shuffled, matching slices prove that ties among equal sizes are not
    // settled by a unit's position.
    for (size_t i = 0; i < shuffled.size(); ++i)
      EXPECT_EQ(again[i], slice_of.at({shuffled[i].input, shuffled[i].path}));
  }
}

TEST(CollectionPlan, TheTaskIndexComesFromTheEngine) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<uint32_t> shards;
    std::string expected;  // "I/N" (0-based index) or the start of the error
  } cases[] = {
      // Slurm, any first index: --array=1-8, --array=0-7, --array=1-15:2.
      {{{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"},
        {"SLURM_ARRAY_TASK_MAX", "8"}},
       {},
       "0/8"},
      {{{"SLURM_ARRAY_TASK_ID", "8"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"}},
       8,
       "7/8"},
      {{{"SLURM_ARRAY_TASK_ID", "0"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "8"},
        {"SLURM_ARRAY_TASK_MAX", "7"},
        {"SLURM_ARRAY_TASK_STEP", "1"}},
       {},
       "0/8"},
      {{{"SLURM_ARRAY_TASK_ID", "11"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"},
        {"SLURM_ARRAY_TASK_MAX", "15"},
        {"SLURM_ARRAY_TASK_STEP", "2"}},
       {},
       "5/8"},
      {{{"SLURM_ARRAY_TASK_ID", "3"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "3"},
        {"SLURM_ARRAY_TASK_MAX", "7"},
        {"SLURM_ARRAY_TASK_STEP", "1"}},
       {},
       "Slurm array: tasks 1 to 7 are not 3 tasks in one range"},
      {{{"SLURM_ARRAY_TASK_ID", "9"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"}},
       {},
       "Slurm: task index 8 is not below the array's 8 tasks"},
      {{{"SLURM_ARRAY_TASK_ID", "2"}, {"SLURM_ARRAY_TASK_COUNT", "8"}},
       {},
       "SLURM_ARRAY_TASK_MIN is not set"},
      {{{"SLURM_ARRAY_TASK_ID", "2"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"}},
       4,
       "--shards 4 but the Slurm array has 8 tasks"},
      {{{"SLURM_ARRAY_TASK_ID", " 2"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"}},
       {},
       "SLURM_ARRAY_TASK_ID= 2: not a number"},
      {{{"SLURM_ARRAY_TASK_ID", "2"},
        {"SLURM_ARRAY_TASK_MIN", "+1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"}},
       {},
       "SLURM_ARRAY_TASK_MIN=+1: not a number"},
      {{{"SLURM_ARRAY_TASK_ID", "2"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "4294967298"}},
       {},
       "SLURM_ARRAY_TASK_COUNT=4294967298: not a number"},
      // Kubernetes Indexed Job: 0-based, the count from --shards.
      {{{"JOB_COMPLETION_INDEX", "3"}}, 8, "3/8"},
      {{{"JOB_COMPLETION_INDEX", "3"}},
       {},
       "JOB_COMPLETION_INDEX is set: give the job's completions"},
      {{{"JOB_COMPLETION_INDEX", "8"}}, 8, "Indexed Job: task index 8 is not below"},
      {{{"JOB_COMPLETION_INDEX", "-1"}}, 8, "JOB_COMPLETION_INDEX=-1: not a task index"},
      {{{"JOB_COMPLETION_INDEX", "0"}}, 0, "--shards: expected 1 to 2^31 tasks"},
      // AWS Batch array job.
      {{{"AWS_BATCH_JOB_ARRAY_INDEX", "2"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "4"}}, {}, "2/4"},
      {{{"AWS_BATCH_JOB_ARRAY_INDEX", "2"}}, {}, "AWS_BATCH_JOB_ARRAY_SIZE is not set"},
      // Slurm first when more than one engine's variables are set.
      {{{"SLURM_ARRAY_TASK_ID", "2"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "8"},
        {"AWS_BATCH_JOB_ARRAY_INDEX", "0"},
        {"AWS_BATCH_JOB_ARRAY_SIZE", "2"}},
       {},
       "1/8"},
      {{{"SLURM_JOB_ID", "12"}}, {}, "--shard auto: no task index in the environment"},
  };
  // Only a prefix of the result is compared, so errors are matched by their opening words. For
  // Slurm's --array=1-15:2, task 11 becomes (11 − 1) / 2 = 5 of 8. A count of 4294967298 is past
  // the 32-bit range (2^32 = 4294967296) and is refused as not a number, as are " 2" and "+1".
  for (const Case& c : cases) {
    // The lookup stands in for the process environment: an unset name gives nullptr, and the
    // returned pointers stay valid because c.env outlives the call.
    auto task = ArrayTaskFromEnvironment(
        [&](const char* name) {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        c.shards);
    std::string got =
        task ? std::to_string(task->index) + "/" + std::to_string(task->count) : task.error();
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
  }
}

TEST(CollectionPlan, JobsDefaultToTheCpusSlurmGaveTheTask) {
  // The lookup answers only SLURM_CPUS_PER_TASK, with `value` as given; nullptr models the
  // variable being unset.
  auto jobs = [](const char* value) {
    return JobsFromEnvironment([&](const char* name) {
      return std::string(name) == "SLURM_CPUS_PER_TASK" ? value : nullptr;
    });
  };
  // Unset is not an error: it yields a successful empty value, leaving the job count to its
  // default.
  EXPECT_EQ(jobs(nullptr).value(), std::nullopt);
  EXPECT_EQ(jobs("4").value(), 4u);
  // Zero and trailing characters are both refused, so a count must be a positive plain number.
  EXPECT_EQ(jobs("0").error(), "SLURM_CPUS_PER_TASK=0: not a number of CPUs");
  EXPECT_EQ(jobs("4x").error(), "SLURM_CPUS_PER_TASK=4x: not a number of CPUs");
}

}  // namespace

// A name's bytes reach the terminal only as UTF-8 text; everything else is shown as bytes,
// and a plan keeps a name that is not UTF-8 as its bytes.
TEST(CollectionNames, OnlyStrictUtf8IsShownAsText) {
  // `shown` is the display form and `utf8` says whether the plan stores the name as a JSON string
  // rather than as its bytes in hex.
  struct Case {
    std::string name, shown;
    bool utf8;
  } cases[] = {
      {"plain.com", "plain.com", true},
      {"\xc3\xa9t\xc3\xa9.com", "\xc3\xa9t\xc3\xa9.com", true},  // two-byte letters
      {"\xe2\x82\xac", "\xe2\x82\xac", true},                    // three bytes
      {"\xf0\x9f\x92\xbe", "\xf0\x9f\x92\xbe", true},            // four bytes
      {"\xf8\x80\x80", "\\xf8\\x80\\x80", false},                // F8 leads nothing
      {"\xff\xbf\xbf", "\\xff\\xbf\\xbf", false},                // nor does FF
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80", false},       // past U+10FFFF
      {"\xc0\xaf", "\\xc0\\xaf", false},                         // overlong '/'
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", false},                // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", false},                // a surrogate
      {"\xe2\x82", "\\xe2\\x82", false},                         // cut short
      {"\x80x", "\\x80x", false},                                // a stray continuation
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J", true},                      // a C1 control
      {"a\x1b[2Jb\x7f", "a\\x1b[2Jb\\x7f", true},  // C0 and DEL
  };
  for (const Case& c : cases) {
    // Invalid UTF-8 is shown as \xNN per byte; valid text still has its C0, DEL and C1 control
    // characters escaped, so nothing reaching the terminal can act as a control sequence.
    EXPECT_EQ(Shown(c.name), c.shown);
    // NameJson gives a plain JSON string only for strict UTF-8; any other name becomes the hex
    // object seen in the plan file.
    EXPECT_EQ(NameJson(c.name).is_string(), c.utf8) << c.shown;
    // Whichever form NameJson picks, NameFromJson must restore the exact original bytes.
    auto back = NameFromJson(NameJson(c.name));
    ASSERT_TRUE(back) << c.shown;
    EXPECT_EQ(*back, c.name) << c.shown;
  }
}
