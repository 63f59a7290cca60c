// The usage examples in the core's header banners, as they are written there: a banner that stops
// compiling or saying what happens fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clamp_unit.hpp"
#include "core/config.hpp"
#include "core/locks.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/rfc3339.hpp"
#include "core/sharded_map.hpp"
#include "core/vector_storage.hpp"

namespace quarndb {
namespace {

// result.hpp
Status add_pair(VectorStorage& store) {
  QDB_TRY(store.add_vector("a", {1.0f, 0.0f}, std::nullopt));  // returns its error, if any
  return store.add_vector("b", {0.0f, 1.0f}, std::nullopt);
}
DateTimeResult<int64_t> seconds_of(std::string_view text) {
  QDB_TRY_ASSIGN(const ParsedDateTime t, parse_rfc3339(text, Rfc3339Syntax::Strict));
  return t.utc_seconds.time_since_epoch().count();
}

TEST(HeaderExamples, ResultMacrosReturnTheFirstError) {
  VectorStorage store(std::make_shared<const DatabaseConfig>(DatabaseConfig::from_dimension(2)));
  EXPECT_TRUE(add_pair(store).has_value());
  const Status again = add_pair(store);  // "a" is there now: the first add fails and returns
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::InvalidParameter);

  EXPECT_EQ(seconds_of("1970-01-02T00:00:00Z"), 86'400);
  EXPECT_EQ(seconds_of("1970-01-02"), std::unexpected(DateTimeError{DateTimeErrorKind::TooShort}));
}

// clamp_unit.hpp
TEST(HeaderExamples, ClampUnit) {
  static_assert(clamp_unit(1.5f) == 1.0f && clamp_unit(-2.0f) == 0.0f);
  EXPECT_TRUE(std::isnan(clamp_unit(NAN)));
  EXPECT_TRUE(std::signbit(clamp_unit(-0.0f)));
}

// rfc3339.hpp
TEST(HeaderExamples, Rfc3339RoundTrip) {
  DateTimeResult<ParsedDateTime> t =
      parse_rfc3339("2024-03-01 12:00:00 UTC", Rfc3339Syntax::Relaxed);
  EXPECT_EQ(format_rfc3339(*t->to_timestamp(), UtcDesignator::Z), "2024-03-01T12:00:00Z");
}

// sharded_map.hpp
TEST(HeaderExamples, ShardedMapCopiesOut) {
  QuarnVector vector;
  vector.embedding = {1.0f};
  ShardedMap<std::string, QuarnVector> map;
  map.insert_if_absent("a", vector);
  std::optional<QuarnVector> copy = map.get("a");
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->embedding, vector.embedding);
}

// locks.hpp
struct Counter {
  mutable SharedMutex mutex;
  uint64_t count ABSL_GUARDED_BY(mutex) = 0;
  uint64_t read() const {
    ReadLock lock(mutex);
    return count;
  }
  void bump() {
    WriteLock lock(mutex);
    ++count;
  }
};

TEST(HeaderExamples, AnnotatedLocks) {
  Counter counter;
  counter.bump();
  counter.bump();
  EXPECT_EQ(counter.read(), 2u);
}

}  // namespace
}  // namespace quarndb
