// Arbitrary tool calls: the first line names the tool (a catalogue name picked by the input's
// length when the line is empty), the rest is JSON text for the arguments. Every call must answer
// an envelope and throw nothing, in both modes; a checked adapter's envelope must serialise as
// JSON that reads back equal, and the JSON text entry must answer an envelope for any text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reasoning/temporal_engine.h"
#include "tools/tool_catalogue.h"
#include "tools/llm_tool_adapter.h"

namespace {

// A small store with versions, a projection branch, a refutation and causal links.
taverin::TemporalCore seeded_store() {
  taverin::TemporalCore core;
  const char* rows[][3] = {
      {"a", "main", ""}, {"b", "main", "a"}, {"b", "p", "a"}, {"c", "q", "b"}, {"a", "main", "c"}};
  std::int64_t tick = 0;
  for (const auto& [id, branch, cause] : rows) {
    taverin::TemporalEvent event;
    event.id = id;
    event.branch_id = branch;
    event.valid_from = taverin::from_ticks(tick);
    event.valid_to = taverin::from_ticks(tick + 50);
    event.recorded_at = taverin::from_ticks(tick += 10);
    if (*cause) event.causal_links = {cause};
    core.add_event(event);
  }
  core.refute_branch("q");
  return core;
}

std::string tool_name_for(std::string_view line, std::size_t input_size) {
  if (!line.empty()) return std::string(line);
  static const taverin::json catalogue = taverin::checked_tool_catalogue();
  return catalogue[input_size % catalogue.size()]["name"].get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view line = input.substr(0, newline);
  std::string_view rest = newline == std::string_view::npos ? "" : input.substr(newline + 1);
  taverin::TemporalCore core = seeded_store();
  taverin::TemporalEngine engine(core);
  const std::string tool_name = tool_name_for(line, size);
  taverin::LLMToolAdapter text_adapter(core, engine, /*checked=*/true);
  const taverin::json text_envelope =
      taverin::json::parse(text_adapter.handle_tool_call_json(tool_name, rest));
  if (!text_envelope.is_object() || !text_envelope.contains("ok")) std::abort();
  taverin::json args = taverin::json::parse(rest, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  taverin::LLMToolAdapter adapter(core, engine);
  taverin::json envelope = adapter.handle_tool_call(tool_name, args);
  if (!envelope.is_object() || !envelope.contains("ok")) std::abort();
  taverin::LLMToolAdapter checked(core, engine, /*checked=*/true);
  taverin::json checked_envelope = checked.handle_tool_call(tool_name, args);
  if (!checked_envelope.is_object() || !checked_envelope.contains("ok")) std::abort();
  if (taverin::json::parse(checked_envelope.dump()) != checked_envelope) std::abort();
  return 0;
}
