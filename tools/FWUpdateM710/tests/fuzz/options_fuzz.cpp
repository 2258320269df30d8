// libFuzzer entry for the program's command line: the input is the argument list, one argument a
// line. Whatever the arguments, no path outgrows the room it had, and a refusal shows the usage.
#include <cstdio>
#include <string>
#include <vector>

#include "UpdateOptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  std::vector<std::string> args = {"FWUpdateM710"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(char(data[i]));
    }
  }
  if (!current.empty()) args.push_back(current);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());

  UpdateOptions options;
  SetDefaultFiles(options);
  ParseOptions(int(argv.size()), argv.data(), options);
  SettleOptions(options);
  for (const std::string* path : {&options.firmwarePath, &options.recoveryPath, &options.qarlimPath, &options.deviceName})
    if (path->size() > kMaxPathLength) __builtin_trap();
  if (options.baseFolder.size() > kMaxBaseLength) __builtin_trap();
  if (!(options.word & kShowUsage) && options.givenF && options.firmwarePath.size() < 6) __builtin_trap();
  return 0;
}
