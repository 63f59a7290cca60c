// Runs a fuzz target's LLVMFuzzerTestOneInput on one input file (or standard input), the way AFL++
// runs an instrumented program: one process per input, forked from its fork server.
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  FILE* in = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (in == nullptr) return 2;
  std::vector<uint8_t> bytes;
  for (int c; (c = std::fgetc(in)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
  if (in != stdin) std::fclose(in);
  return LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}
