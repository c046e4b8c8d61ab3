// The plan of a collection scan: every unit of work listed once, so that each task of a job
// array scans its own slice without walking the rest, and every part can say which plan it
// belongs to. Plain records and pure functions; the walk that fills a plan lives with the scan.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One unit: a file below an input (or the input itself, path ""). Its key is (input, path),
// so how an input was spelt on a command line never matters.
struct PlanUnit {
  uint32_t input = 0;  // index of its input in Plan::inputs
  std::string path;    // below the input, '/'-separated, no "." or ".." parts; "" = the input
  uint64_t size = 0;   // bytes
  std::string kind;    // what the walk took it for ("image", "archive", "program", ...)
};

struct Plan {
  std::vector<std::string> inputs;  // host paths, as the plan's maker wrote them
  std::vector<PlanUnit> units;
  std::string digest;  // SHA-256 of the file's lines before its last (set by writing or reading)
};

// The plan file, JSON Lines: a first line with the inputs, one line per unit in (input, path)
// order, and a last line with the count of units, their bytes and the digest, which is the
// SHA-256 of every byte before that line (`head -n -1 PLAN | sha256sum` prints it too). A name
// that is not valid UTF-8 is written as {"hex": "..."} so that every byte survives.
std::string PlanText(Plan& plan);  // sorts plan.units, sets plan.digest
void SortPlan(Plan& plan);         // plan.units in (input, path) order
std::expected<Plan, std::string> ParsePlan(std::string_view text);

// A host name as JSON: a string when it is UTF-8, else {"hex": "..."} with every byte; and back
// (nullopt when `j` is neither).
nlohmann::json NameJson(const std::string& name);
std::optional<std::string> NameFromJson(const nlohmann::json& j);

// Writes the plan beside `path` under a temporary name and renames it into place when complete;
// "" or the reason it failed.
std::string WritePlanFile(const std::string& path, Plan& plan);
std::expected<Plan, std::string> ReadPlanFile(const std::string& path);

// The slice (0-based, of `count`) of every unit, by index into `units`: units by size, largest
// first (ties by input, then path), each to the slice with the fewest bytes so far (ties: the
// fewest units, then the lowest index). A unit never splits; the result depends only on the
// units, never on their order or the machine.
std::vector<uint32_t> SliceByBytes(std::span<const PlanUnit> units, uint32_t count);

// The indices of the units in slice `index` of `count`, in plan order.
std::vector<size_t> UnitsOfSlice(std::span<const PlanUnit> units, uint32_t index, uint32_t count);

// Which task of a job array this process is, from the variables its engine sets.
struct ArrayTask {
  uint32_t index = 0;  // 0-based
  uint32_t count = 1;
};
constexpr uint32_t kMaxArrayTasks = 1u << 31;

// Looks an environment variable up: nullptr when it is not set (getenv fits).
using Environment = std::function<const char*(const char*)>;

// For --shard auto, in this order: Slurm (SLURM_ARRAY_TASK_ID with SLURM_ARRAY_TASK_MIN and
// SLURM_ARRAY_TASK_COUNT, any first index, a step if SLURM_ARRAY_TASK_STEP says so),
// Kubernetes Indexed Jobs (JOB_COMPLETION_INDEX with `shards` from --shards N), AWS Batch
// (AWS_BATCH_JOB_ARRAY_INDEX with AWS_BATCH_JOB_ARRAY_SIZE). `shards`, when given, must agree
// with the engine's count. The error is one line naming what was wrong.
std::expected<ArrayTask, std::string> ArrayTaskFromEnvironment(const Environment& env,
                                                               std::optional<uint32_t> shards);

// The default of --jobs under Slurm: SLURM_CPUS_PER_TASK when set (nullopt when not).
std::expected<std::optional<unsigned>, std::string> JobsFromEnvironment(const Environment& env);
