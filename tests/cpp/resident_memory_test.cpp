// How much resident memory a store's contents cost, read from the kernel's own count. Sanitizer
// runtimes keep freed memory aside and map shadow memory, so there the counts say nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/database.hpp"
#include "core/relationship_storage.hpp"

namespace quarndb {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

size_t resident_bytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Each vector costs at most a tenth more than its floats, plus 150 bytes for its record and index
// entry, at dimensions where one row fills a block above half a huge page (262 144, 300 000),
// just over a third of one (174 763: two to a chunk would leave a third unused), a fifth (100 000)
// and many rows to a chunk (16 384).
TEST(ResidentMemory, VectorsCostTheirFloatsAndLittleMore) {
  if (kSanitized) GTEST_SKIP() << "resident memory is not measurable under a sanitizer";
  for (const size_t dimension : {262144u, 300000u, 174763u, 100000u, 16384u}) {
    const size_t count = std::max<size_t>(200, (size_t{200} << 20) / (4 * dimension));
    const std::vector<float> embedding(dimension, 0.5f);
    DatabaseConfig config = DatabaseConfig::from_dimension(dimension);
    config.enable_logging = false;
    std::shared_ptr<QuarnDB> db = QuarnDB::with_config(config);
    const size_t before = resident_bytes();
    for (size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(db->add_vector("v" + std::to_string(i), embedding, std::nullopt, false));
    }
    const double per_vector = double(resident_bytes() - before) / double(count);
    EXPECT_LE(per_vector, 1.1 * 4.0 * double(dimension) + 150.0) << "dimension " << dimension;
  }
}

// A relationship costs its record, its share of a node and its index entries: under 250 bytes for
// 200 000 relationships between as many identifiers, each in two on average. The buffers the
// graph's arrays and index tables leave behind as they grow must go back to the system rather
// than stay resident in the heap (they once doubled what the records cost).
TEST(ResidentMemory, RelationshipsCostTheirRecordsAndLittleMore) {
  if (kSanitized) GTEST_SKIP() << "resident memory is not measurable under a sanitizer";
  constexpr uint32_t kCount = 200'000;
  std::vector<std::string> ids;
  ids.reserve(kCount);
  for (uint32_t i = 0; i < kCount; ++i) ids.push_back("v" + std::to_string(i));
  // A freed block of 16 MiB raises the C library's threshold for mapping blocks on their own to its
  // size, as happens in any program that has dropped a large array: the heap then serves every
  // smaller block, and keeps what is freed there.
  void* volatile large = std::malloc(size_t{16} << 20);
  std::free(large);
  RelationshipStorage store;
  const size_t before = resident_bytes();
  // Each identifier is the source of one relationship and, 7919 being prime to the count, the
  // target of one.
  for (uint32_t i = 0; i < kCount; ++i) {
    const uint32_t target = static_cast<uint32_t>((uint64_t{i} * 7919 + 1) % kCount);
    if (target == i) continue;
    ASSERT_TRUE(store.add_relationship(ids[i], ids[target], RelationshipType::Semantic, 0.5f,
                                       std::nullopt));
  }
  const double per_relationship =
      double(resident_bytes() - before) / double(store.relationship_count());
  EXPECT_LE(per_relationship, 250.0);
}

}  // namespace
}  // namespace quarndb
