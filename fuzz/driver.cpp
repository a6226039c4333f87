// Runs a fuzz target (its LLVMFuzzerTestOneInput) without libFuzzer, for
// builds whose compiler cannot provide it (the core needs std::expected,
// which clang 14 does not get from libstdc++ 12).
//
//   <target> [-max_total_time=SECONDS] [-seed=N] <file or folder>...
//
// Every file named, and every file in every folder named, runs once. With
// -max_total_time, inputs made by mutating those files (byte flips,
// insertions, deletions, repeats and splices) then run until the time is up.
// A crash is reported by the sanitizers; the input that caused it is
// written to crash-input in the working folder so that it can be replayed.
#include <sanitizer/common_interface_defs.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::string;

Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The current input, kept where a crash handler can find it.
Bytes g_current;

void SaveCurrent() {
  std::ofstream out("crash-input", std::ios::binary | std::ios::trunc);
  out.write(g_current.data(), static_cast<std::streamsize>(g_current.size()));
}

void RunOne(const Bytes& input) {
  g_current = input;
  // A copy of exactly the input's size, so reads past its end are caught.
  std::vector<uint8_t> copy(input.begin(), input.end());
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

constexpr const char* kTokens[] = {
    "{", "}",      "[",    "]",    "\"",      ":",          ",",    "\\u",   "\\ud800",      "%",    "%2",
    "?", "&",      "=",    "#",    "//",      "\n",         "\r\n", "data:", "\xef\xbf\xbd", "\xc3", "\xed\xa0\x80",
    "0", "-1e999", "null", "true", "\"id\":", "\"method\":"};

Bytes Mutate(const Bytes& base, const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  Bytes out = base;
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    const size_t pos = out.empty() ? 0 : rng() % (out.size() + 1);
    switch (rng() % 7) {
      case 0:  // flip a bit
        if (!out.empty()) out[pos % out.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // a random byte
        out.insert(pos, 1, static_cast<char>(rng() % 256));
        break;
      case 2:  // delete a run
        if (!out.empty()) out.erase(pos % out.size(), 1 + rng() % 8);
        break;
      case 3: {  // repeat a run
        if (out.empty()) break;
        const size_t at = pos % out.size();
        const Bytes run = out.substr(at, 1 + rng() % 16);
        const size_t times = 1 + rng() % 64;
        for (size_t t = 0; t < times && out.size() < 64 * 1024; ++t) out.insert(at, run);
        break;
      }
      case 4: {  // splice another input
        const Bytes& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        const size_t from = rng() % other.size();
        out.insert(pos, other.substr(from, 1 + rng() % 32));
        break;
      }
      case 5:  // a token the parsers care about
        out.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      default:  // overwrite a byte with an interesting one
        if (!out.empty()) out[pos % out.size()] = "\0\x7f\x80\xff\"\\%{}[]"[rng() % 12];
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double max_seconds = 0;
  uint64_t seed = std::random_device{}();
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("-max_total_time=")) {
      max_seconds = std::atof(arg.c_str() + std::strlen("-max_total_time="));
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(arg.c_str() + std::strlen("-seed="), nullptr, 10);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (e.is_regular_file()) corpus.push_back(ReadFile(e.path()));
      }
    } else {
      corpus.push_back(ReadFile(arg));
    }
  }
  __sanitizer_set_death_callback(SaveCurrent);
  std::set_terminate([] {
    SaveCurrent();
    std::abort();
  });
  for (const auto& input : corpus) RunOne(input);
  std::fprintf(stderr, "replayed %zu inputs\n", corpus.size());
  if (max_seconds <= 0) return 0;
  if (corpus.empty()) corpus.emplace_back();

  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(max_seconds);
  uint64_t runs = 0;
  for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
    for (int batch = 0; batch < 256; ++batch, ++runs) {
      Bytes input = Mutate(corpus[rng() % corpus.size()], corpus, rng);
      RunOne(input);
      // Inputs that grew the set are kept as bases, within a bound.
      if (rng() % 64 == 0 && corpus.size() < 4096 && input.size() < 4096) corpus.push_back(std::move(input));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "seed %llu: %llu runs in %.0f s, %.0f exec/s\n", static_cast<unsigned long long>(seed),
               static_cast<unsigned long long>(runs), secs, static_cast<double>(runs) / secs);
  return 0;
}
