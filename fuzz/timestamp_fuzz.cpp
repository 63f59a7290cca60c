// Any text, integer or float as a timestamp: the RFC 3339 parser and detection's timestamp
// extraction must not crash, the relaxed syntax must accept whatever the strict one does with the
// same result, and every instant either of them yields must format and parse back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/auto_relationships/detection_values.hpp"
#include "core/metadata_record.hpp"
#include "core/packed_metadata.hpp"
#include "core/rfc3339.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using quarndb::JsonValue;
using quarndb::Timestamp;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "timestamp_fuzz: %s\n", what);
  std::abort();
}

// A creation time no extraction has reason to produce: when it comes back, no field was read.
const Timestamp kCreatedAt{std::chrono::nanoseconds(-123'456'789'987'654'321)};

const std::vector<std::string> kFields{"timestamp", "created_at", "date", "time"};

Timestamp extract(JsonValue value) {
  quarndb::Metadata metadata;
  metadata["date"] = std::move(value);
  const auto record = quarndb::MetadataRecord::make(quarndb::pack_metadata(metadata));
  return quarndb::metadata_point_in_time(quarndb::metadata_view(record.get()), kFields)
      .value_or(kCreatedAt);
}

// check_round_trip: both written forms of `time` parse strictly to it, and extraction reads the
// written form back to it as well.
void check_round_trip(Timestamp time) {
  for (auto designator : {quarndb::UtcDesignator::Z, quarndb::UtcDesignator::PlusZero}) {
    const std::string text = quarndb::format_rfc3339(time, designator);
    auto again = quarndb::parse_rfc3339(text, quarndb::Rfc3339Syntax::Strict);
    require(again.has_value(), "a formatted time does not parse");
    require(again->to_timestamp() == time, "a formatted time parses to another instant");
    require(extract(text) == time, "a formatted time extracts to another instant");
  }
}

void check_text(std::string_view text) {
  auto strict = quarndb::parse_rfc3339(text, quarndb::Rfc3339Syntax::Strict);
  auto relaxed = quarndb::parse_rfc3339(text, quarndb::Rfc3339Syntax::Relaxed);
  if (strict) {
    require(relaxed.has_value() && *relaxed == *strict,
            "the relaxed syntax reads a strict date-time differently");
  }
  for (const auto& parsed : {strict, relaxed}) {
    if (!parsed) continue;
    require(parsed->nanosecond < 1'000'000'000, "a fraction of a second beyond one second");
    if (auto time = parsed->to_timestamp()) check_round_trip(*time);
  }
  const Timestamp extracted = extract(std::string(text));
  if (strict) {
    if (auto time = strict->to_timestamp()) {
      require(extracted == *time, "extraction disagrees with the RFC 3339 parser");
    }
  }
  if (extracted != kCreatedAt) check_round_trip(extracted);
}

// check_integer: integer seconds are that instant exactly, or no point in time when the instant
// lies beyond the nanosecond clock (`seconds` is empty for an unsigned count beyond int64).
void check_integer(JsonValue value, std::optional<int64_t> seconds) {
  int64_t nanos = 0;
  const bool fits = seconds && !__builtin_mul_overflow(*seconds, int64_t{1'000'000'000}, &nanos);
  const Timestamp extracted = extract(std::move(value));
  if (!fits) {
    require(extracted == kCreatedAt, "seconds beyond the clock give a point in time");
    return;
  }
  require(extracted == Timestamp(std::chrono::nanoseconds(nanos)),
          "integer seconds give another instant");
  check_round_trip(extracted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarndb::fuzz::FuzzInput in(data, size);
  switch (in.byte()) {
    case 'i': {
      const auto value = static_cast<int64_t>(in.u64());
      check_integer(value, value);
      break;
    }
    case 'u': {
      const uint64_t value = in.u64();
      std::optional<int64_t> seconds;
      if (value <= static_cast<uint64_t>(INT64_MAX)) seconds = static_cast<int64_t>(value);
      check_integer(value, seconds);
      break;
    }
    case 'f': {
      double value = 0;
      const uint64_t bits = in.u64();
      std::memcpy(&value, &bits, sizeof value);
      require(extract(value) == kCreatedAt, "a float gives a point in time");
      break;
    }
    default:
      check_text(in.rest());
      break;
  }
  return 0;
}
