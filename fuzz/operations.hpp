// The encoding of the differential fuzz target's input, shared with the seed writer: a
// configuration byte, then one byte per operation followed by that operation's arguments.
//
//   DatabaseConfig config = config_from(in.byte());
//   Operation next = operation_from(in.byte());
#pragma once

#include <cstdint>

#include "core/config.hpp"

namespace quarndb::fuzz {

enum class Operation : uint8_t {
  AddVector,
  RemoveVector,
  UpdateMetadata,
  AddRelationship,
  RemoveRelationship,
  Walk,
  Search,
  Reimport,
  ImportOwnExport,
  ImportFragment,
  EnableDetection,
  DisableDetection,
  DetectOne,
  DetectAll,
};

inline constexpr uint8_t kOperationCount = 14;

// operation_from: every byte names an operation; adding vectors and relationships, without which
// nothing else has anything to act on, get more of the byte values.
inline Operation operation_from(uint8_t byte) {
  const uint8_t n = byte % 16;
  if (n >= kOperationCount) return n % 2 == 0 ? Operation::AddVector : Operation::AddRelationship;
  return static_cast<Operation>(n);
}

// config_from: bits 0-1 choose how the dimension is set (fixed to 1 + bits 2-3, settled by the
// first vector, or never: then no vector can be added), bit 4 turns normalisation off.
inline DatabaseConfig config_from(uint8_t byte) {
  DatabaseConfig config;
  switch (byte & 3) {
    case 0:
      config.dimension = 1 + ((byte >> 2) & 3);
      break;
    case 3:
      break;
    default:
      config.auto_dimension = true;
      break;
  }
  config.auto_normalize = (byte & 0x10) == 0;
  config.enable_logging = false;
  return config;
}

}  // namespace quarndb::fuzz
