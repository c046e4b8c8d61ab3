/*
 * Turns a list of scan units into a plan file and back, splits the units into byte-balanced
 * slices, and works out which task of a job array the process is. PlanText sorts the units and
 * writes a header line, one JSON line per unit, and a closing line. The closing line's digest
 * covers every byte before it. WritePlanFile and ReadPlanFile wrap that text in file I/O, and
 * ParsePlan re-derives the order, count, bytes and digest and rejects any mismatch. SliceByBytes
 * assigns every unit a slice, and UnitsOfSlice picks out one slice's units.
 * ArrayTaskFromEnvironment reads Slurm, then Indexed Job, then AWS Batch variables, checking each
 * through Checked.
 */
#include "collection/plan.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "collection/utf8.h"

namespace {

using Json = nlohmann::json;

// ParsePlan compares the header's "format" value against this whole string exactly.
constexpr const char* kFormat = "collection-scan plan 1";

// A unit's path stays below its input: relative, '/'-separated, no empty, "." or ".." part.
bool IsPathBelow(std::string_view path) {
  // An empty path names the input itself. Splitting on '/' rejects "a//b", "/a" and "a/" because
  // each yields an empty part.
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    // When no slash remains, npos makes substr take the rest of the string.
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A strict order on (input, path), with paths compared byte by byte. Equal keys compare false both
// ways, so ParsePlan's check also catches duplicates.
bool PlanOrder(const PlanUnit& a, const PlanUnit& b) {
  return std::tie(a.input, a.path) < std::tie(b.input, b.path);
}

// dump() with no indent writes one line and escapes any newline inside strings, so every record
// stays on its own line.
std::string Line(const Json& j) { return j.dump() + "\n"; }

// Every byte as two lower-case hexadecimal digits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Masking and shifting the byte as unsigned gives both nibbles even for negative chars; byte
  // 0xC3 becomes "c3".
  for (char c : bytes) hex += {kDigits[static_cast<uint8_t>(c) >> 4], kDigits[c & 15]};
  return hex;
}

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string Sha256Hex(std::string_view bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  // The 32-byte digest becomes 64 hex digits.
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

Json NameJson(const std::string& name) {
  if (IsUtf8(name)) return name;
  return Json{{"hex", Hex(name)}};
}

// Accepts a plain string, or an object whose only key is "hex" holding an even number of
// lower-case hex digits. "ff00" gives two bytes; upper-case digits fail, just as Hex never writes
// them.
std::optional<std::string> NameFromJson(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object() || j.size() != 1 || !j.contains("hex") || !j["hex"].is_string()) return {};
  const std::string hex = j["hex"].get<std::string>();
  if (hex.size() % 2) return {};
  std::string name;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // The high nibble shifted by four, OR'd with the low one.
    name += static_cast<char>(hi << 4 | lo);
  }
  return name;
}

void SortPlan(Plan& plan) { std::sort(plan.units.begin(), plan.units.end(), PlanOrder); }

// Mutates the plan: units are sorted first so the text, and therefore the digest, is the same for
// any input order.
std::string PlanText(Plan& plan) {
  SortPlan(plan);
  Json inputs = Json::array();
  for (const std::string& input : plan.inputs) inputs.push_back(NameJson(input));
  std::string text = Line({{"format", kFormat}, {"inputs", inputs}});
  uint64_t bytes = 0;
  for (const PlanUnit& u : plan.units) {
    text +=
        Line({{"input", u.input}, {"path", NameJson(u.path)}, {"size", u.size}, {"kind", u.kind}});
    bytes += u.size;
  }
  // The digest is taken before the closing line is appended, matching the prefix that ParsePlan
  // hashes.
  plan.digest = Sha256Hex(text);
  return text + Line({{"units", plan.units.size()}, {"bytes", bytes}, {"digest", plan.digest}});
}

// Walks the text line by line. `number` counts lines for messages, `at` is the start of the next
// line, and `closed` records that the closing line was seen.
std::expected<Plan, std::string> ParsePlan(std::string_view text) {
  Plan plan;
  uint64_t bytes = 0;
  size_t number = 0, at = 0;
  bool closed = false;
  auto fail = [&](const std::string& why) {
    return std::unexpected("line " + std::to_string(number) + ": " + why);
  };
  while (at < text.size()) {
    ++number;
    size_t end = text.find('\n', at);
    // Every line must end in '\n', so a file cut off mid-line is reported as incomplete rather
    // than parsed.
    if (end == std::string_view::npos) return fail("not ended by a line break (incomplete plan)");
    std::string_view line = text.substr(at, end + 1 - at);
    at = end + 1;
    // Nothing may follow the closing line, not even an empty line.
    if (closed) return fail("more lines after the closing line");
    // Parsing without exceptions returns a discarded value on bad JSON instead of throwing.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
    // Each input name must decode and be non-empty; an empty inputs array is accepted.
    if (number == 1) {
      if (!j.contains("format") || j["format"] != kFormat)
        return fail(std::string("not a plan (\"") + kFormat + "\")");
      if (!j.contains("inputs") || !j["inputs"].is_array()) return fail("no list of inputs");
      for (const Json& input : j["inputs"]) {
        auto name = NameFromJson(input);
        if (!name || name->empty()) return fail("an input that is not a path");
        plan.inputs.push_back(*name);
      }
      continue;
    }
    // Any object with a "digest" key is the closing line. `at - line.size()` is where this line
    // starts, so the hash covers exactly the lines before it.
    if (j.contains("digest")) {
      plan.digest = Sha256Hex(text.substr(0, at - line.size()));
      // On this non-const object, a missing key reads as null, which is not unsigned, so it fails
      // the check.
      if (!j["units"].is_number_unsigned() || j["units"].get<uint64_t>() != plan.units.size())
        return fail("the plan lists " + std::to_string(plan.units.size()) +
                    " units, its last line says otherwise");
      if (!j["bytes"].is_number_unsigned() || j["bytes"].get<uint64_t>() != bytes)
        return fail("the units' bytes differ from the last line's");
      if (j["digest"] != plan.digest) return fail("the digest differs from the plan's lines");
      closed = true;
      continue;
    }
    PlanUnit u;
    auto path = j.contains("path") ? NameFromJson(j["path"]) : std::nullopt;
    // The header has already filled plan.inputs, so the index can be range-checked here.
    if (!j["input"].is_number_unsigned() || j["input"].get<uint64_t>() >= plan.inputs.size())
      return fail("no input of that index");
    if (!path || !IsPathBelow(*path)) return fail("a unit path that does not stay below its input");
    if (!j["size"].is_number_unsigned()) return fail("no size");
    if (!j["kind"].is_string()) return fail("no kind");
    u.input = j["input"].get<uint32_t>();
    u.path = *path;
    u.size = j["size"].get<uint64_t>();
    u.kind = j["kind"].get<std::string>();
    // Units must rise strictly in (input, path) order, as PlanText writes them; an out-of-order or
    // repeated key stops the parse.
    if (!plan.units.empty() && !PlanOrder(plan.units.back(), u))
      return fail("units out of order or listed twice");
    bytes += u.size;
    plan.units.push_back(std::move(u));
  }
  // Text with no lines at all gets its own message, without a line number.
  if (number == 0) return std::unexpected(std::string("empty: not a plan"));
  if (!closed) return fail("no closing line (incomplete plan)");
  return plan;
}

// Returns "" on success. The full text reaches `path` only through the rename; on any failure the
// temporary file is removed.
std::string WritePlanFile(const std::string& path, Plan& plan) {
  const std::string text = PlanText(plan);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before testing fail() lets a failed flush count as a write error.
    out.close();
    if (out.fail()) {
      std::remove(temporary.c_str());
      return "cannot write " + temporary;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return "cannot rename " + temporary + " to " + path;
  }
  return "";
}

std::expected<Plan, std::string> ReadPlanFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  auto plan = ParsePlan(text.str());
  // Parse errors are prefixed with the file's path.
  if (!plan) return std::unexpected(path + ": " + plan.error());
  return plan;
}

std::vector<uint32_t> SliceByBytes(std::span<const PlanUnit> units, uint32_t count) {
  // A count of 0 or 1 puts every unit in slice 0.
  if (count <= 1) return std::vector<uint32_t>(units.size(), 0);  // one slice holds them all
  std::vector<size_t> order(units.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts sizes descending, then input and path ascending. With sizes 10, 7, 5, 4 over 2 slices:
  // 10→0, 7→1, 5→1 (7 < 10), 4→0 (10 < 12), leaving 14 and 12 bytes.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const PlanUnit &x = units[a], &y = units[b];
    return std::tie(y.size, x.input, x.path) < std::tie(x.size, y.input, y.path);
  });
  // The lightest slice on top: fewest bytes, then fewest units, then lowest index.
  using Load = std::tuple<uint64_t, uint64_t, uint32_t>;
  // std::greater turns the queue into a min-heap of (bytes, units, index).
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> slices;
  // More slices than units: unit k of the order goes to slice k, the rest stay empty.
  const auto used = static_cast<uint32_t>(std::min<uint64_t>(count, units.size()));
  for (uint32_t s = 0; s < used; ++s) slices.push({0, 0, s});
  std::vector<uint32_t> slice(units.size());
  for (size_t i : order) {
    auto [bytes, taken, s] = slices.top();
    slices.pop();
    slice[i] = s;
    slices.push({bytes + units[i].size, taken + 1, s});
  }
  return slice;
}

std::vector<size_t> UnitsOfSlice(std::span<const PlanUnit> units, uint32_t index, uint32_t count) {
  // Re-runs the whole slicing on each call; an index at or above `count` yields no units.
  const std::vector<uint32_t> slice = SliceByBytes(units, count);
  std::vector<size_t> mine;
  for (size_t i = 0; i < units.size(); ++i)
    if (slice[i] == index) mine.push_back(i);
  return mine;
}

namespace {

// A count or index as the engines write it: decimal digits only, at most kMaxArrayTasks.
std::optional<uint32_t> ParseNumber(const char* text) {
  if (!text || !*text) return {};
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return {};
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > kMaxArrayTasks) return {};
  }
  return static_cast<uint32_t>(value);
}

using TaskResult = std::expected<ArrayTask, std::string>;

// Reads the variables named, each a number; the message names the first that is not.
std::expected<std::vector<uint32_t>, std::string> Numbers(const Environment& env,
                                                          std::initializer_list<const char*> names,
                                                          const char* why) {
  std::vector<uint32_t> values;
  for (const char* name : names) {
    const char* text = env(name);
    if (!text) return std::unexpected(std::string(name) + " is not set" + why);
    auto value = ParseNumber(text);
    if (!value)
      return std::unexpected(std::string(name) + "=" + text + ": not a number of 0 to 2^31");
    values.push_back(*value);
  }
  return values;
}

// Rejects an empty array, an index outside it, and a --shards value that disagrees with the
// engine's count.
TaskResult Checked(ArrayTask task, std::optional<uint32_t> shards, const char* engine) {
  if (task.count == 0) return std::unexpected(std::string(engine) + ": an array of no tasks");
  if (task.index >= task.count)
    return std::unexpected(std::string(engine) + ": task index " + std::to_string(task.index) +
                           " is not below the array's " + std::to_string(task.count) + " tasks");
  if (shards && *shards != task.count)
    return std::unexpected("--shards " + std::to_string(*shards) + " but the " + engine +
                           " array has " + std::to_string(task.count) + " tasks");
  return task;
}

}  // namespace

std::expected<ArrayTask, std::string> ArrayTaskFromEnvironment(const Environment& env,
                                                               std::optional<uint32_t> shards) {
  // --shards must lie between 1 and kMaxArrayTasks whichever engine is found. The engines are
  // tried in a fixed order, and the first one present decides.
  if (shards && (*shards == 0 || *shards > kMaxArrayTasks))
    return std::unexpected("--shards: expected 1 to 2^31 tasks");
  if (env("SLURM_ARRAY_TASK_ID")) {
    auto v = Numbers(env, {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT"},
                     " (Slurm sets it for a job array)");
    if (!v) return std::unexpected(v.error());
    // With MIN 3, STEP 2, COUNT 4 and MAX 9: 9−3 = 3·2 holds, and task 7 maps to index (7−3)/2 =
    // 2.
    const uint32_t id = (*v)[0], min = (*v)[1], count = (*v)[2];
    uint32_t step = 1;
    if (const char* text = env("SLURM_ARRAY_TASK_STEP")) {
      auto s = ParseNumber(text);
      if (!s || *s == 0)
        return std::unexpected(std::string("SLURM_ARRAY_TASK_STEP=") + text + ": not a step");
      step = *s;
    }
    // The tasks must be one range (A-B or A-B:S): a list such as 1,3,7 has no slice for 2.
    if (const char* text = env("SLURM_ARRAY_TASK_MAX")) {
      auto max = ParseNumber(text);
      // Testing count == 0 first keeps count − 1 from wrapping, and the uint64 product cannot
      // overflow.
      if (!max || count == 0 || *max < min || (*max - min) != uint64_t{count - 1} * step)
        return std::unexpected("Slurm array: tasks " + std::to_string(min) + " to " + text +
                               " are not " + std::to_string(count) +
                               " tasks in one range; submit --array=A-B");
    }
    // The id must lie on the min + k·step grid, or it has no slice.
    if (id < min || (id - min) % step != 0)
      return std::unexpected("Slurm array: task " + std::to_string(id) +
                             " is not in the range from " + std::to_string(min) + " by " +
                             std::to_string(step));
    return Checked({.index = (id - min) / step, .count = count}, shards, "Slurm");
  }
  if (const char* text = env("JOB_COMPLETION_INDEX")) {
    auto index = ParseNumber(text);
    if (!index)
      return std::unexpected(std::string("JOB_COMPLETION_INDEX=") + text + ": not a task index");
    // An Indexed Job exposes only its index, so the count must come from --shards.
    if (!shards)
      return std::unexpected(
          "JOB_COMPLETION_INDEX is set: give the job's completions as --shards N");
    return Checked({.index = *index, .count = *shards}, shards, "Indexed Job");
  }
  if (env("AWS_BATCH_JOB_ARRAY_INDEX")) {
    auto v = Numbers(env, {"AWS_BATCH_JOB_ARRAY_INDEX", "AWS_BATCH_JOB_ARRAY_SIZE"},
                     " (AWS Batch sets it for an array job)");
    if (!v) return std::unexpected(v.error());
    return Checked({.index = (*v)[0], .count = (*v)[1]}, shards, "AWS Batch");
  }
  return std::unexpected(
      "--shard auto: no task index in the environment (SLURM_ARRAY_TASK_ID, JOB_COMPLETION_INDEX "
      "with --shards N, or AWS_BATCH_JOB_ARRAY_INDEX)");
}

// Unset yields an empty optional as success; a value that is zero or not a number is an error.
std::expected<std::optional<unsigned>, std::string> JobsFromEnvironment(const Environment& env) {
  const char* text = env("SLURM_CPUS_PER_TASK");
  if (!text) return std::optional<unsigned>();
  auto cpus = ParseNumber(text);
  if (!cpus || *cpus == 0)
    return std::unexpected(std::string("SLURM_CPUS_PER_TASK=") + text + ": not a number of CPUs");
  return std::optional<unsigned>(*cpus);
}
