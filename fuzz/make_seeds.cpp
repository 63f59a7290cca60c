// Writes the seed corpus of every fuzz target into DIR/<target>/: export documents made by our own
// export, times written by our own formatter, the log targets our code writes to, and operation
// programs in the differential target's encoding. Usage: make_seeds DIR
#include <date/date.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/database.hpp"
#include "core/rfc3339.hpp"
#include "fuzz/operations.hpp"

namespace {

using quarndb::fuzz::Operation;

class SeedWriter {
 public:
  SeedWriter(const std::filesystem::path& dir, std::string_view target) : dir_(dir / target) {
    std::filesystem::create_directories(dir_);
  }
  void write(std::string_view bytes) {
    std::ofstream(dir_ / ("seed" + std::to_string(n_++)), std::ios::binary) << bytes;
  }

 private:
  std::filesystem::path dir_;
  int n_ = 0;
};

void write_import_seeds(SeedWriter out) {
  quarndb::DatabaseConfig config = quarndb::DatabaseConfig::from_dimension(3);
  config.enable_logging = false;
  auto db = quarndb::QuarnDB::with_config(config);
  const auto write = [&] { out.write(db->export_data().value().dump()); };
  write();
  (void)db->add_vector("a", std::vector<float>{1, 0, 0}, quarndb::Metadata{{"category", "x"}},
                       false);
  write();
  (void)db->add_vector("b", std::vector<float>{0.5f, 0.25f, -1},
                       quarndb::Metadata{{"tags", {"p", "q"}}, {"n", 1.5}, {"i", -3}}, false);
  (void)db->add_relationship("a", "b", quarndb::RelationshipType::Causal, 0.8f,
                             quarndb::Metadata{{"why", nullptr}});
  write();
  (void)db->add_relationship("b", "a", quarndb::RelationshipType::Temporal, 0.0f, std::nullopt);
  write();
  out.write(
      R"({"vectors":{"v":["v",[0.1,0.2,0.3],{},"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"]},)"
      R"("relationships":[["r","v","w",{"Causal":null},0.5,{},"2024-01-01 00:00:00 UTC",)"
      R"("2024-01-01T00:00:00+01:00"]]})");
}

std::string bytes_of(char mode, uint64_t bits) {
  std::string text(1, mode);
  for (int i = 0; i < 8; ++i) text += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return text;
}

void write_timestamp_seeds(SeedWriter out) {
  using std::chrono::nanoseconds;
  const quarndb::Timestamp times[] = {
      quarndb::Timestamp(nanoseconds(0)),
      quarndb::Timestamp(nanoseconds(1'700'000'000'123'000'000)),
      quarndb::Timestamp(nanoseconds(951'782'400'000'001'000)),  // 2000-02-29
      quarndb::Timestamp(nanoseconds(-1'000'000'007)),
      quarndb::Timestamp::min(),
      quarndb::Timestamp::max(),
  };
  for (const auto& time : times) {
    for (auto designator : {quarndb::UtcDesignator::Z, quarndb::UtcDesignator::PlusZero}) {
      out.write("t" + quarndb::format_rfc3339(time, designator));
    }
  }
  // The other layouts extraction tries, written by the same library that reads them.
  const date::sys_seconds second{std::chrono::seconds(1'700'000'000)};
  for (const char* layout : {"%Y-%m-%d %H:%M:%S", "%Y/%m/%d", "%m/%d/%Y %H:%M:%S"}) {
    out.write("t" + date::format(layout, second));
  }
  out.write("t2024-05-01 12:00:00.123456 +0130");
  out.write("t1999-12-31t23:59:60.5 UTC");
  out.write(bytes_of('i', 1'700'000'000));
  out.write(bytes_of('i', static_cast<uint64_t>(-9'223'372'037LL)));
  out.write(bytes_of('u', UINT64_MAX));
  double seconds = 1'700'000'000.5;
  uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  out.write(bytes_of('f', bits));
}

void write_log_filter_seeds(SeedWriter out) {
  using namespace std::string_literals;
  // A default level byte (colour in its top bit), RUST_LOG, then records: level byte, target,
  // message.
  const std::string records =
      "\2quarndb::core::database\0Added vector: a (total: 1)\0"s
      "\3quarndb::core::storage\0Added vector with ID: a\0"s
      "\0quarndb::core::auto_relationships::engine\0two\nlines\0"s;
  for (std::string_view rust_log :
       {"", "debug", "quarndb::core::storage=debug", "quarndb=trace,quarndb::core=off",
        "=debug/Added", "info/vec[a-z]+", "a/b/c", "quarndb=verbose", "x==y, ,trace"}) {
    out.write("\2"s + std::string(rust_log) + '\0' + records);
  }
  out.write("\x82quarndb=debug\0"s + records);  // the same lines with colour
}

// Program writes operations in the differential target's encoding; each argument is the byte the
// target reads for it (see operations_fuzz.cpp).
class Program {
 public:
  explicit Program(uint8_t config) : bytes_(1, static_cast<char>(config)) {}
  Program& op(Operation operation, std::initializer_list<uint8_t> arguments) {
    bytes_ += static_cast<char>(operation);
    for (uint8_t b : arguments) bytes_ += static_cast<char>(b);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

void write_operations_seeds(SeedWriter out) {
  // Number bytes: 64 + 8x is x; ids 0 to 5 are "a" to "f".
  constexpr uint8_t kOne = 72, kHalf = 68, kZero = 64, kMinusOne = 56;
  // Configuration 1: the first vector settles the dimension, embeddings are normalised.
  Program settled(1);
  settled.op(Operation::AddVector, {0, 3, kOne, kZero, kHalf, 1, 1, 0, 5, 1, 'x', 0})
      .op(Operation::AddVector, {1, 1, kHalf, kOne, kZero, 0, 0})
      .op(Operation::AddVector, {2, 1, kMinusOne, kHalf, kOne, 0, 0})
      .op(Operation::AddRelationship, {0, 1, 3, 8, 0})
      .op(Operation::AddRelationship, {1, 2, 2, kHalf, 0})
      .op(Operation::AddRelationship, {0, 2, 0, kOne, 0})
      .op(Operation::Walk, {0, 1, 2, 0})
      .op(Operation::Search, {1, kOne, kZero, kZero, 1, 3, 1, 2, 0, 0, 0, 0})
      .op(Operation::RemoveRelationship, {0, 1})
      .op(Operation::UpdateMetadata, {1, 1, 1, 3, 1})
      .op(Operation::Reimport, {})
      .op(Operation::ImportOwnExport, {0})
      .op(Operation::ImportFragment,
          {0, 1, 1, 3, kOne, kZero, kHalf, 0, 1, 1, 3, 0, 2, kHalf, 0, 0, 0})
      .op(Operation::RemoveVector, {1})
      .op(Operation::Walk, {0, 1, 3, 0});
  out.write(settled.bytes());
  // Configuration 0x10 | 0: dimension 1, no normalisation.
  Program fixed(0x10);
  fixed.op(Operation::AddVector, {3, 1, kOne, 0, 0})
      .op(Operation::AddVector, {4, 1, kMinusOne, 0, 0})
      .op(Operation::AddVector, {4, 1, kOne, 0, 0})
      .op(Operation::AddRelationship, {3, 4, 1, 9, 0})
      .op(Operation::AddRelationship, {4, 3, 4, 13, 0})
      .op(Operation::AddRelationship, {4, 3, 4, 2, 0})
      .op(Operation::Search, {1, kOne, 5, 1, 1, 1, 0, 0, 0, 0})
      .op(Operation::ImportOwnExport, {1});
  out.write(fixed.bytes());
  // Detection: enabled over three vectors (threshold 0.5, min_confidence 0.1, every analyzer),
  // for one vector, for all, for a vector added with detection, after a re-import, for a missing
  // vector; then disabled, and an engine installed that is not enabled.
  Program detecting(1);
  detecting.op(Operation::AddVector, {0, 3, kOne, kZero, kHalf, 1, 1, 0, 5, 1, 'x', 0})
      .op(Operation::AddVector, {1, 1, kOne, kHalf, kZero, 1, 1, 0, 5, 1, 'x', 0})
      .op(Operation::AddVector, {2, 1, kZero, kOne, kZero, 0, 0})
      .op(Operation::EnableDetection, {1, 2, 0, 0, 2, 0x0F})
      .op(Operation::DetectOne, {0})
      .op(Operation::DetectAll, {})
      .op(Operation::AddVector, {3, 1, kOne, kOne, kZero, 1, 1, 0, 5, 1, 'x', 1})
      .op(Operation::Reimport, {})
      .op(Operation::DetectOne, {6})
      .op(Operation::DisableDetection, {})
      .op(Operation::DetectAll, {})
      .op(Operation::EnableDetection, {0, 0, 0, 0, 0, 0})
      .op(Operation::DetectAll, {});
  out.write(detecting.bytes());
  // Configuration 3: no dimension at all, so every vector is refused.
  out.write(Program(3).op(Operation::AddVector, {0, 2, kOne, kOne, 0, 0}).bytes());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path dir = argv[1];
  write_import_seeds(SeedWriter(dir, "import_fuzz"));
  write_timestamp_seeds(SeedWriter(dir, "timestamp_fuzz"));
  write_log_filter_seeds(SeedWriter(dir, "log_filter_fuzz"));
  write_operations_seeds(SeedWriter(dir, "operations_fuzz"));
  return 0;
}
