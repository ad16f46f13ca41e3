// Cost of the text codecs on their everyday inputs: the 12-byte registration number through
// KStoUTF8, and a 512-byte value through URLencode.
#include <benchmark/benchmark.h>

#include <string>

#include "util/HCode_Conv.h"
#include "util/util.h"

namespace {

void BM_KStoUTF8_RegistrationNumber(benchmark::State& state) {
  // Digits around one syllable (0xBB 0xE7 is an ordinary KS X 1001 syllable), space padded.
  const char field[12] = {'1', '2', '\xBB', '\xE7', '3', '4', '5', '6', ' ', ' ', ' ', ' '};
  char out[appmeter::kstoutf8_capacity(sizeof field)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(field);
    appmeter::KStoUTF8(field, out, sizeof field);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KStoUTF8_RegistrationNumber);

void BM_KStoUTF8_LastSyllableOfARow(benchmark::State& state) {
  // The longest delta walk of the code page: the last code of a 126-code extension run.
  const char field[12] = {'1', '2', '\x81', '\xFE', '3', '4', '5', '6', ' ', ' ', ' ', ' '};
  char out[appmeter::kstoutf8_capacity(sizeof field)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(field);
    appmeter::KStoUTF8(field, out, sizeof field);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KStoUTF8_LastSyllableOfARow);

void BM_URLencode_512(benchmark::State& state) {
  // Mostly kept characters with spaces, punctuation and UTF-8 syllables mixed in.
  std::string text;
  const std::string piece =
      "driver 12\xEA\xB0\x80"
      "3456&t=2024-01-01 10:00:00/";
  while (text.size() < 512) text += piece;
  text.resize(512);
  for (auto _ : state) {
    appmeter::EncodedText encoded = appmeter::URLencode(text.c_str());
    benchmark::DoNotOptimize(encoded.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_URLencode_512);

}  // namespace

BENCHMARK_MAIN();
